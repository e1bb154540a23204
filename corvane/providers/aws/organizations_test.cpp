/*
 * Exercises account discovery and role sessions against StubAws, a stub whose replies and failures
 * are queued per operation and which records each request's service, region, operation and
 * parameters. A guarded session is built over the stub through a client factory. The tests cover
 * paging and Status filtering, how listing and AssumeRole errors are classified, failure to create
 * a client, the exact AssumeRole request, and how credentials are handed to the member-session
 * factory.
 */
#include "corvane/providers/aws/organizations.h"

#include <gtest/gtest.h>

#include "corvane/base/errors.h"
#include "corvane/base/log.h"
#include "corvane/providers/aws/sdk/errors.h"
#include "corvane/providers/aws/testing/stub_client.h"

namespace corvane::aws {
namespace {

using testing::StubAws;

// The PermissionError text from a denied listing, compared character for character.
const char* kListDenied =
    "Access denied for organizations:ListAccounts. Ensure the current credentials belong to the management "
    "account or a delegated administrator with Organizations access.";

// With status set to nullopt the Status key is left out entirely. With with_name false, Name and
// Email are both omitted. Arn is never read by the code under test.
Json account(const std::string& id, const std::optional<std::string>& status, bool with_name = true) {
  Json entry = {{"Id", id}, {"Arn", "arn:aws:organizations::111:account/o-1/" + id}};
  if (with_name) {
    entry["Name"] = "name-" + id;
    entry["Email"] = id + "@example.com";
  }
  if (status) entry["Status"] = *status;
  return entry;
}

// The cause nested in `error`, as its text; empty when none.
std::string nested_cause(const std::exception& error) {
  try {
    // Throws the nested exception only if error carries one; otherwise control falls through to
    // the empty return.
    std::rethrow_if_nested(error);
  } catch (const std::exception& cause) {
    return cause.what();
  }
  return "";
}

struct OrganizationsFixture : ::testing::Test {
  // A fresh stub per test, so queued replies and recorded requests never carry over.
  std::shared_ptr<StubAws> aws = std::make_shared<StubAws>();
  // A default region that must not apply: Organizations and STS live in us-east-1.
  std::shared_ptr<SafeBoto3Session> session =
      SafeBoto3Session::with_client_factory(testing::stub_factory(aws), "eu-west-1");

  OrganizationsFixture() {
    // Makes list_accounts pageable in the stub. As the first test's requests show, each reply's
    // NextToken becomes the next request's parameter, and paging stops at a reply without one.
    aws->paginators["list_accounts"] = sdk::PaginatorSpec{{"NextToken"}, {"NextToken"}, {}, {}, {"Accounts"}};
  }
};

TEST_F(OrganizationsFixture, ListsActiveAccountsOfEveryPageInOrder) {
  // Only 111 survives this page: 222 is SUSPENDED and 333 has no Status.
  aws->reply("list_accounts",
             Json{{"Accounts", Json::array({account("111", "ACTIVE"), account("222", "SUSPENDED"),
                                            account("333", std::nullopt)})},
                  {"NextToken", "t1"}});
  // The NextToken is still followed even though the page has no accounts.
  aws->reply("list_accounts", Json{{"NextToken", "t2"}});  // a page without Accounts
  aws->reply(
      "list_accounts",
      Json{{"Accounts", Json::array({account("444", "PENDING_CLOSURE"), account("555", "ACTIVE", false),
                                     account("666", "ACTIVE"), account("777", "active")})}});
  log::Capture capture;
  const auto accounts = discover_accounts(*session);

  ASSERT_EQ(accounts.size(), 3u);
  EXPECT_EQ(accounts[0].account_id, "111");
  EXPECT_EQ(accounts[0].account_name, "name-111");
  EXPECT_EQ(accounts[0].email, "111@example.com");
  EXPECT_EQ(accounts[0].status, "ACTIVE");
  EXPECT_EQ(accounts[1].account_id, "555");
  // 555 was built without Name and Email, so both come back empty.
  EXPECT_EQ(accounts[1].account_name, "");
  EXPECT_EQ(accounts[1].email, "");
  EXPECT_EQ(accounts[2].account_id, "666");

  // One request per page: empty parameters first, then t1, then t2, all to us-east-1.
  ASSERT_EQ(aws->requests.size(), 3u);
  EXPECT_EQ(aws->requests[0].service, "organizations");
  EXPECT_EQ(aws->requests[0].region, "us-east-1");
  EXPECT_EQ(aws->requests[0].params, Json::object());
  EXPECT_EQ(aws->requests[1].params, (Json{{"NextToken", "t1"}}));
  EXPECT_EQ(aws->requests[2].params, (Json{{"NextToken", "t2"}}));
  EXPECT_TRUE(capture.contains(spdlog::level::info, "Discovered 3 active accounts in organization"));
}

TEST_F(OrganizationsFixture, NoActiveAccountIsAnInvalidValue) {
  // Every entry is filtered out, so the listing succeeds but yields nothing.
  aws->reply("list_accounts",
             Json{{"Accounts", Json::array({account("222", "SUSPENDED"), account("333", std::nullopt)})}});
  try {
    discover_accounts(*session);
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "No active accounts found in the AWS Organization.");
  }
}

TEST_F(OrganizationsFixture, ListingErrorsAreDeniedOrPassThrough) {
  struct Case {
    std::string code;
    std::string message;
    bool denied;
  };
  // The expected result follows is_access_denied. "AccessDenied" in the code counts, as does "not
  // authorized" in the message in any case. The TooManyRequests case shows that lowercase "access
  // denied" matches neither rule.
  for (const auto& c : std::vector<Case>{
           {"AccessDeniedException", "You don't have permissions to access this resource.", true},
           {"AccessDenied", "no", true},
           {"InvalidAction", "User is NOT Authorized to call ListAccounts", true},
           {"AWSOrganizationsNotInUseException", "Your account is not a member of an organization.", false},
           {"TooManyRequestsException", "access denied", false},  // lower case alone is not enough
       }) {
    SCOPED_TRACE(c.code);
    // A separate stub per case with the same paging setup, so one case's queued failure cannot
    // leak into the next.
    auto aws_case = std::make_shared<StubAws>();
    aws_case->paginators = aws->paginators;
    // The first page succeeds and points onward, so the failure hits the second page after an
    // active account was already collected. No partial list is returned.
    aws_case->reply("list_accounts",
                    Json{{"Accounts", Json::array({account("111", "ACTIVE")})}, {"NextToken", "t"}});
    aws_case->fail("list_accounts", sdk::ClientError(c.code, c.message, 400, "r", "ListAccounts"));
    auto session_case = SafeBoto3Session::with_client_factory(testing::stub_factory(aws_case));
    try {
      discover_accounts(*session_case);
      FAIL() << "no error";
    } catch (const PermissionError& e) {
      EXPECT_TRUE(c.denied);
      EXPECT_STREQ(e.what(), kListDenied);
      // The code appears in the nested cause's text, which is what lets is_access_denied match on
      // it.
      EXPECT_NE(nested_cause(e).find(c.code), std::string::npos);
    } catch (const sdk::ClientError& e) {
      EXPECT_FALSE(c.denied);
      EXPECT_EQ(e.code(), c.code);
    }
  }
}

TEST_F(OrganizationsFixture, ActiveEntryWithoutIdEndsWithTheMissingKey) {
  // The entry passes the Status filter, so the absent Id reaches required_text.
  Json entry = account("111", "ACTIVE");
  entry.erase("Id");
  aws->reply("list_accounts", Json{{"Accounts", Json::array({entry})}});
  EXPECT_THROW(discover_accounts(*session), KeyError);
}

TEST(Organizations, ClientThatCannotBeMadeIsAPermissionError) {
  // Every service fails, so both the Organizations client and the STS client fail to be created.
  auto session = SafeBoto3Session::with_client_factory(
      [](const std::string& service, const sdk::ClientOptions&) -> std::unique_ptr<sdk::Client> {
        throw sdk::UnknownServiceError(service);
      });
  try {
    discover_accounts(*session);
    FAIL();
  } catch (const PermissionError& e) {
    EXPECT_STREQ(
        e.what(),
        "Could not create Organizations client. Ensure you are running from the management account or a "
        "delegated administrator.");
    // The original error survives, nested inside the PermissionError.
    EXPECT_EQ(nested_cause(e), "Unknown service: 'organizations'");
  }
  // The STS client's failure is not turned into a permission error.
  EXPECT_THROW(assume_role_session(*session, "222", "CorvaneReadOnly"), sdk::UnknownServiceError);
}

struct AssumeRoleFixture : OrganizationsFixture {
  // Records the credentials passed on each factory call; it stays empty when no call reaches the
  // factory.
  std::vector<sdk::Credentials> made_with;
  std::shared_ptr<StubAws> member_aws = std::make_shared<StubAws>();
  // Returns a guarded session over a separate stub, so member_aws's requests show whether any call
  // got past the guard.
  MemberSessionFactory factory = [this](const sdk::Credentials& credentials) {
    made_with.push_back(credentials);
    return SafeBoto3Session::with_client_factory(testing::stub_factory(member_aws));
  };

  // Expiration and AssumedRoleUser are included even though the code under test never reads them.
  static Json credentials_reply(const std::string& n) {
    return Json{
        {"Credentials",
         {{"AccessKeyId", "ASIA" + n},
          {"SecretAccessKey", "secret-" + n},
          {"SessionToken", "token-" + n},
          {"Expiration", "2026-01-15T11:30:00Z"}}},
        {"AssumedRoleUser", {{"Arn", "arn:aws:sts::222:assumed-role/CorvaneReadOnly/corvane-scanner"}}}};
  }
};

TEST_F(AssumeRoleFixture, SendsTheRoleRequestAndWrapsTheTemporaryCredentials) {
  struct Case {
    std::optional<std::string> external_id;
    Json expected;
  };
  const Json base = {{"RoleArn", "arn:aws:iam::222233334444:role/CorvaneReadOnly"},
                     {"RoleSessionName", "corvane-scanner"},
                     {"DurationSeconds", 3600}};
  Json with_external = base;
  with_external["ExternalId"] = "ext-42";
  aws->reply("assume_role", credentials_reply("1"));
  aws->reply("assume_role", credentials_reply("2"));
  std::vector<std::shared_ptr<SafeBoto3Session>> sessions;
  // nullopt and the empty string both produce the base request; only "ext-42" adds ExternalId.
  for (const auto& c : std::vector<Case>{{std::nullopt, base}, {"", base}, {"ext-42", with_external}}) {
    sessions.push_back(
        assume_role_session(*session, "222233334444", "CorvaneReadOnly", c.external_id, factory));
    EXPECT_EQ(aws->requests.back().service, "sts");
    EXPECT_EQ(aws->requests.back().region, "us-east-1");
    EXPECT_EQ(aws->requests.back().operation, "assume_role");
    EXPECT_EQ(aws->requests.back().params.dump(), c.expected.dump());
  }
  ASSERT_EQ(made_with.size(), 3u);
  EXPECT_EQ(made_with[0].access_key, "ASIA1");
  EXPECT_EQ(made_with[0].secret_key, "secret-1");
  EXPECT_EQ(made_with[0].token, "token-1");
  // The reply's Expiration is not carried into the credentials.
  EXPECT_FALSE(made_with[0].expiration.has_value());
  EXPECT_EQ(made_with[1].access_key, "ASIA2");
  // Each call yields its own session.
  EXPECT_NE(sessions[0], sessions[1]);
  // No region is set on the member session, even though the caller's session defaults to
  // eu-west-1.
  EXPECT_EQ(sessions[0]->region_name(), std::nullopt);

  // The member session is guarded too.
  EXPECT_THROW(sessions[0]->client("ec2")->call("terminate_instances"), SafetyViolationError);
  EXPECT_TRUE(member_aws->requests.empty());
}

TEST_F(AssumeRoleFixture, DeniedRoleIsAPermissionErrorOthersPassThrough) {
  // Matched by the "AccessDenied" code, and also by "not authorized" in the message.
  aws->fail("assume_role",
            sdk::ClientError("AccessDenied",
                             "User: arn:aws:iam::111:user/x is not authorized to perform: sts:AssumeRole",
                             403, "r", "AssumeRole"));
  try {
    assume_role_session(*session, "222233334444", "Missing", std::nullopt, factory);
    FAIL();
  } catch (const PermissionError& e) {
    EXPECT_STREQ(
        e.what(),
        "Cannot assume role arn:aws:iam::222233334444:role/Missing. Ensure the role exists and trusts the "
        "management account.");
    EXPECT_NE(nested_cause(e).find("AccessDenied"), std::string::npos);
  }

  // Clears whatever remains queued, so the next queued outcome is the one the call sees.
  aws->replies.clear();
  aws->fail("assume_role",
            sdk::ClientError("RegionDisabledException", "STS is not activated", 403, "r", "AssumeRole"));
  EXPECT_THROW(assume_role_session(*session, "222233334444", "R", std::nullopt, factory), sdk::ClientError);

  aws->replies.clear();
  Json partial = credentials_reply("3");
  // required_text throws KeyError for the absent SessionToken before the factory is reached.
  partial["Credentials"].erase("SessionToken");
  aws->reply("assume_role", partial);
  EXPECT_THROW(assume_role_session(*session, "222233334444", "R", std::nullopt, factory), KeyError);
  // None of the three failing calls ever reached the factory.
  EXPECT_TRUE(made_with.empty());
}

}  // namespace
}  // namespace corvane::aws
