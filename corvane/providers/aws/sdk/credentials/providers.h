// The standard credential chain and its sources: environment, shared files
// (static keys, role_arn with source_profile or credential_source,
// credential_process), container credentials and EC2 instance metadata
// (IMDSv2). No error text here carries a credential or a process's output.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "corvane/providers/aws/sdk/client.h"
#include "corvane/providers/aws/sdk/credentials/profiles.h"
#include "corvane/providers/aws/sdk/session.h"

namespace corvane::aws::sdk::credentials {

using Clock = std::function<std::chrono::system_clock::time_point()>;

// Fixed credentials (long-term keys, or temporary ones handed over as they are).
class StaticProvider : public CredentialProvider {
 public:
  explicit StaticProvider(Credentials credentials) : credentials_(std::move(credentials)) {}
  Credentials get() override { return credentials_; }

 private:
  Credentials credentials_;
};

// Temporary credentials fetched again when fewer than 15 minutes remain. When
// a refresh fails while the held credentials have not expired, they are kept;
// otherwise the refresh's error propagates. Thread-safe.
class RefreshingProvider : public CredentialProvider {
 public:
  explicit RefreshingProvider(std::function<Credentials()> fetch, Clock clock = {});
  Credentials get() override;

 private:
  std::function<Credentials()> fetch_;
  Clock clock_;
  std::mutex mutex_;
  std::optional<Credentials> current_;
};

// Makes an STS client signed with `source` in `region` (the session's own
// client factory; kept abstract so the chain does not build clients itself).
using StsClientFactory = std::function<std::unique_ptr<Client>(std::shared_ptr<CredentialProvider> source,
                                                               const std::string& region)>;

// Asks the user for the current code of the MFA device `mfa_serial` that
// role profile `profile` names. Throws SdkError when no code can be had.
using MfaCodeReader = std::function<std::string(const std::string& profile, const std::string& mfa_serial)>;

// The MfaCodeReader of the command line: prompts on standard error and reads
// the code from standard input without echo. Throws SdkError
// "InvalidConfigError" naming the profile when standard input is not a
// terminal or no code is entered.
std::string read_mfa_code_from_terminal(const std::string& profile, const std::string& mfa_serial);

struct ChainOptions {
  std::string profile = "default";
  // A profile chosen by the caller (not the environment) skips environment keys.
  bool profile_explicit = false;
  Profiles profiles;
  StsClientFactory sts_factory;
  // Where container credentials with a relative URI live.
  std::string container_host = "http://169.254.170.2";
  // The instance metadata service; AWS_EC2_METADATA_SERVICE_ENDPOINT overrides it.
  std::string imds_endpoint = "http://169.254.169.254";
  std::chrono::milliseconds metadata_timeout{1000};
  Clock clock;
  // Empty: read_mfa_code_from_terminal.
  MfaCodeReader mfa_code;
};

// Throws SdkError "InvalidConfigError" when `value` (a key id, a secret or a
// session token) holds a control character, which no credential holds and
// which would break a request's headers apart. The message names the value
// as `named` gives it ("AWS_SESSION_TOKEN", "aws_secret_access_key of
// profile 'dev' in FILE") and never holds any part of it.
void check_credential_text(const std::string& value, const std::string& named);

// `credentials` once check_credential_text has passed each of its values,
// named "the AccessKeyId", "the SecretAccessKey" and "the SessionToken" of
// `source` ("AssumeRole of ROLE_ARN").
Credentials checked_credentials(Credentials credentials, const std::string& source);

// AWS_ACCESS_KEY_ID / AWS_SECRET_ACCESS_KEY / AWS_SESSION_TOKEN; nothing when
// neither key is set. Throws NoCredentialsError when only one of them is,
// and check_credential_text's error naming the variable.
std::optional<Credentials> from_environment();

// Splits a command line as a POSIX shell would split words (quotes and
// backslashes), without expanding anything. Throws std::invalid_argument
// on an unterminated quote.
std::vector<std::string> split_command_line(const std::string& command);

// How long a credential_process may take before it is killed.
inline constexpr std::chrono::milliseconds kCredentialProcessTimeLimit{60000};

// Runs `command` (split into argv, no shell) and reads its Version 1 JSON.
// Throws SdkError "CredentialRetrievalError" when it cannot run, exits
// non-zero, prints something else (a credential with a control character
// included), or has not finished within `time_limit`
// (it is then killed; the error names the command's first word only, since
// its arguments may hold secrets).
Credentials run_credential_process(const std::string& command,
                                   std::chrono::milliseconds time_limit = kCredentialProcessTimeLimit);

// Credentials from the ECS/EKS container endpoint, or nothing when neither
// AWS_CONTAINER_CREDENTIALS_RELATIVE_URI nor _FULL_URI is set. A FULL_URI
// over plain http must name a loopback or the container link-local host.
// Throws SdkError "CredentialRetrievalError" when the endpoint fails.
std::optional<Credentials> fetch_container_credentials(const ChainOptions& options);

// IMDSv2: a session token (PUT), the role name, then the role's credentials.
// Nothing when disabled (AWS_EC2_METADATA_DISABLED=true), unreachable or
// without a role.
std::optional<Credentials> fetch_instance_credentials(const ChainOptions& options);

// Calls AssumeRole with `sts` and returns the role's temporary credentials.
// With `mfa_serial`, `token_code` is sent with it as SerialNumber/TokenCode.
Credentials assume_role(Client& sts, const std::string& role_arn, const std::string& session_name,
                        const std::optional<std::string>& external_id,
                        const std::optional<int>& duration_seconds,
                        const std::optional<std::string>& mfa_serial = std::nullopt,
                        const std::string& token_code = "");

// The provider of one profile of the shared files (static keys, role_arn,
// credential_process), or null when the profile holds none of these.
// Throws SdkError "InvalidConfigError" for a source_profile cycle, an
// unknown credential_source, and a profile that uses IAM Identity Center
// (sso_session, sso_start_url) or a web-identity token file.
std::shared_ptr<CredentialProvider> profile_provider(const ChainOptions& options, const std::string& profile);

// The standard chain, resolved on first use and then kept: environment,
// shared files, container, instance metadata. Throws NoCredentialsError when
// none yields credentials, and SdkError "InvalidConfigError" when the
// environment asks for web-identity credentials (AWS_ROLE_ARN with
// AWS_WEB_IDENTITY_TOKEN_FILE) and nothing before them in the chain answers.
// Thread-safe.
class ChainProvider : public CredentialProvider {
 public:
  explicit ChainProvider(ChainOptions options) : options_(std::move(options)) {}
  Credentials get() override;

 private:
  ChainOptions options_;
  std::mutex mutex_;
  std::shared_ptr<CredentialProvider> found_;
};

}  // namespace corvane::aws::sdk::credentials
