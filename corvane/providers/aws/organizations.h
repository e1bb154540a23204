// Organization account discovery and role sessions in member accounts. Both
// make their clients from a guarded session, so every call passes the
// read-only guard. Neither keeps state; both are safe to call from several
// threads at once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane/core/scan_services.h"
#include "corvane/providers/aws/sdk/session.h"
#include "corvane/providers/aws/session.h"

namespace corvane::aws {

// The role session name of every assumed-role session; the member role's
// trust policy accepts this one name.
inline const std::string _CORVANE_SESSION_NAME = "corvane-scanner";

struct AccountInfo {
  std::string account_id;
  std::string account_name;  // empty when the account has none
  std::string email;         // empty when the account has none
  std::string status;        // always "ACTIVE" here
};

// Every ACTIVE account of the organization, in the order AWS lists them
// (ListAccounts in us-east-1, every page). Throws PermissionError (its cause
// nested) when the Organizations client cannot be made or the listing is
// denied, ValueError when no account is active, and any other error of the
// listing unchanged (KeyError for an active entry without "Id").
std::vector<AccountInfo> discover_accounts(const AwsSessionInterface& session);

// Makes the member account's session from the role's temporary credentials.
using MemberSessionFactory = std::function<std::shared_ptr<SafeBoto3Session>(const sdk::Credentials&)>;

// A new SafeBoto3Session, without a default region, over the temporary
// credentials of "arn:aws:iam::<account_id>:role/<role_name>" (AssumeRole in
// us-east-1, session name _CORVANE_SESSION_NAME, 3600 seconds, ExternalId
// only when `external_id` is given and not empty). Throws PermissionError (its
// cause nested) when the role cannot be assumed; other errors unchanged
// (KeyError for a reply without a credential). `make_session` is the seam for
// tests; by default a new SDK session over exactly those credentials.
std::shared_ptr<SafeBoto3Session> assume_role_session(
    const AwsSessionInterface& session, const std::string& account_id, const std::string& role_name,
    const std::optional<std::string>& external_id = std::nullopt,
    const MemberSessionFactory& make_session = nullptr);

// True when the error's text says access was denied: it contains
// "AccessDenied", or "not authorized" in any letter case.
bool is_access_denied(const std::exception& error);

}  // namespace corvane::aws
