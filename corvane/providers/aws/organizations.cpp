/*
 * Lists the organization's active accounts and opens sessions in member accounts through STS
 * AssumeRole. Both use clients made from the caller's session, with the region pinned to us-east-1
 * whatever that session's default is. A failure that is_access_denied recognizes from its text
 * becomes a PermissionError with the original exception nested inside it; any other error
 * propagates unchanged. Listing walks every page of list_accounts and keeps only entries whose
 * Status is exactly "ACTIVE". A role session reads the three credential fields from the STS reply,
 * runs them through checked_credentials, and hands them to the injected factory or to a new SDK
 * session.
 */
#include "corvane/providers/aws/organizations.h"

#include <algorithm>
#include <cctype>
#include <exception>

#include "corvane/base/errors.h"
#include "corvane/base/log.h"
#include "corvane/providers/aws/sdk/credentials/providers.h"

namespace corvane::aws {

namespace {

const char* kLoggerName = "corvane.providers.aws.organizations";
// Shared by the Organizations and STS clients, so a caller session whose default region is, for
// example, eu-west-1 still reaches us-east-1.
const char* kOrganizationsRegion = "us-east-1";
// Sent as DurationSeconds on every AssumeRole request.
const int kRoleSessionSeconds = 3600;

// Only the region is set; every other client option keeps its default.
sdk::ClientOptions in_us_east_1() {
  sdk::ClientOptions options;
  options.region_name = kOrganizationsRegion;
  return options;
}

// Returns an empty string when the key is absent or its value is not a string, so an account
// without Name or Email yields "" rather than an error.
std::string text_or_empty(const Json& entry, const char* key) {
  const auto it = entry.find(key);
  return (it != entry.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

// Throws KeyError with the quoted key when the key is absent, and TypeError when the value is not
// a string.
std::string required_text(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) throw KeyError(std::string("'") + key + "'");
  if (!it->is_string()) throw TypeError(std::string("'") + key + "' is not a text");
  return it->get<std::string>();
}

}  // namespace

// The "AccessDenied" match is case-sensitive. Only after it fails is the copy lowercased to look
// for "not authorized". So "User is NOT Authorized" returns true, while "access denied" alone
// returns false.
bool is_access_denied(const std::exception& error) {
  // A service error's text holds its code and its message.
  std::string text = error.what();
  if (text.find("AccessDenied") != std::string::npos) return true;
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text.find("not authorized") != std::string::npos;
}

std::vector<AccountInfo> discover_accounts(const AwsSessionInterface& session) {
  std::unique_ptr<sdk::Client> organizations;
  try {
    // Any exception from client creation is treated as a permission problem. The STS client in
    // assume_role_session is not wrapped this way.
    organizations = session.client("organizations", in_us_east_1());
  } catch (const std::exception&) {
    std::throw_with_nested(PermissionError(
        "Could not create Organizations client. Ensure you are running from the management account or a "
        "delegated administrator."));
  }

  std::vector<AccountInfo> accounts;
  try {
    for (const Json& page : organizations->paginate("list_accounts")) {
      const auto list = page.find("Accounts");
      // A page without an Accounts array is skipped rather than rejected.
      if (list == page.end() || !list->is_array()) continue;
      for (const Json& entry : *list) {
        const auto status = entry.find("Status");
        // An entry with no Status, a non-string Status, or any other value (including lowercase
        // "active") is left out.
        if (status == entry.end() || !status->is_string() || status->get<std::string>() != "ACTIVE") continue;
        AccountInfo account;
        // A KeyError or TypeError raised here leaves the loop and reaches the catch below, where
        // its text is not recognized as denial, so it is rethrown unchanged.
        account.account_id = required_text(entry, "Id");
        account.account_name = text_or_empty(entry, "Name");
        account.email = text_or_empty(entry, "Email");
        account.status = status->get<std::string>();
        accounts.push_back(std::move(account));
      }
    }
  } catch (const std::exception& e) {
    // A bare throw rethrows the original object, so callers still see its own type, such as the
    // SDK's client error or KeyError.
    if (!is_access_denied(e)) throw;
    std::throw_with_nested(
        PermissionError("Access denied for organizations:ListAccounts. Ensure the current credentials belong "
                        "to the management "
                        "account or a delegated administrator with Organizations access."));
  }

  // Checked only after the whole listing succeeds, so a denial is reported as a PermissionError
  // and never as this ValueError.
  if (accounts.empty()) throw ValueError("No active accounts found in the AWS Organization.");
  log::get(kLoggerName)->info("Discovered {} active accounts in organization", accounts.size());
  return accounts;
}

std::shared_ptr<SafeBoto3Session> assume_role_session(const AwsSessionInterface& session,
                                                      const std::string& account_id,
                                                      const std::string& role_name,
                                                      const std::optional<std::string>& external_id,
                                                      const MemberSessionFactory& make_session) {
  const std::string role_arn = "arn:aws:iam::" + account_id + ":role/" + role_name;
  auto sts = session.client("sts", in_us_east_1());

  Json params = {
      {"RoleArn", role_arn},
      {"RoleSessionName", _CORVANE_SESSION_NAME},
      {"DurationSeconds", kRoleSessionSeconds},
  };
  // An empty external id is treated the same as none, and no ExternalId key is sent.
  if (external_id && !external_id->empty()) params["ExternalId"] = *external_id;

  Json reply;
  try {
    // Only the AssumeRole call is wrapped. Reply parsing below throws its own errors unconverted.
    reply = sts->call("assume_role", params);
  } catch (const std::exception& e) {
    if (!is_access_denied(e)) throw;
    std::throw_with_nested(PermissionError("Cannot assume role " + role_arn +
                                           ". Ensure the role exists and trusts the management account."));
  }

  // The reply's Expiration field is never read, so the temporary credentials carry only the key,
  // the secret and the token.
  if (!reply.is_object() || !reply.contains("Credentials")) throw KeyError("'Credentials'");
  const Json& credentials = reply.at("Credentials");
  sdk::Credentials temporary;
  temporary.access_key = required_text(credentials, "AccessKeyId");
  temporary.secret_key = required_text(credentials, "SecretAccessKey");
  temporary.token = required_text(credentials, "SessionToken");
  // The result replaces the parsed credentials. The label names the role ARN for whatever that
  // check reports.
  temporary = sdk::credentials::checked_credentials(std::move(temporary), "AssumeRole of " + role_arn);

  // An empty std::function tests false, so the default path builds an SDK session that has the
  // credentials but no region.
  if (make_session) return make_session(temporary);
  sdk::SessionOptions options;
  options.credentials = temporary;
  return std::make_shared<SafeBoto3Session>(std::make_shared<sdk::Session>(options));
}

}  // namespace corvane::aws
