#include "corvane/cli/commands/common.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <tuple>

#include "corvane/base/fd_buffer.h"

namespace corvane::cli {
namespace {

RuleDescriptor rule_class(const std::string& id) {
  RuleDescriptor d;
  d.rule_id = id;
  d.resource_type = "ec2:volume";
  d.factory = [] { return std::unique_ptr<BaseRule>(); };
  return d;
}

TEST(ScanOptions, RuleIdListsAreSplitTrimmedAndNeverEmpty) {
  EXPECT_EQ(parse_rule_ids("AWS-EBS-001"), (std::vector<std::string>{"AWS-EBS-001"}));
  EXPECT_EQ(parse_rule_ids(" AWS-EBS-001 ,AWS-SNAP-001,,"),
            (std::vector<std::string>{"AWS-EBS-001", "AWS-SNAP-001"}));
  for (const char* empty : {"", ",", " , "}) EXPECT_THROW(parse_rule_ids(empty), UsageError) << empty;
}

TEST(ScanOptions, RulesAreSelectedInRequestOrderAndUnknownIdsRefused) {
  RuleRegistry registry;
  for (const char* id : {"AWS-EBS-001", "AWS-SNAP-001", "AWS-AMI-001"})
    registry.register_class(rule_class(id));

  const auto ids = [](const std::vector<RuleClassPtr>& rules) {
    std::vector<std::string> out;
    for (const auto& r : rules) out.push_back(r->rule_id);
    return out;
  };
  EXPECT_EQ(ids(select_rules(registry, std::nullopt)),
            (std::vector<std::string>{"AWS-EBS-001", "AWS-SNAP-001", "AWS-AMI-001"}));
  EXPECT_EQ(
      ids(select_rules(registry, std::vector<std::string>{"AWS-AMI-001", "AWS-EBS-001", "AWS-AMI-001"})),
      (std::vector<std::string>{"AWS-AMI-001", "AWS-EBS-001"}));
  try {
    select_rules(registry, std::vector<std::string>{"AWS-EBS-001", "AWS-NOPE-001"});
    FAIL() << "an unknown id was accepted";
  } catch (const UsageError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Unknown rule id: AWS-NOPE-001", 0), 0u) << e.what();
    EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos);
  }
}

// Whole numbers: decimal digits in range, a sign only where the range has
// negatives; everything else refused with the one sentence.
TEST(NumberOptions, WholeNumbersAreDecimalDigitsInTheirRange) {
  const struct {
    std::string text;
    std::int64_t value;
  } taken[] = {{"1", 1}, {"64", 64}, {"016", 16}, {"5", 5}};
  for (const auto& t : taken) EXPECT_EQ(parse_whole_number("--workers", t.text, 1, 64), t.value) << t.text;
  EXPECT_EQ(parse_whole_number("--n", "-3", -5, 5), -3);
  constexpr auto kMost = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(parse_whole_number("--limit", "9223372036854775807", 0, kMost), kMost);

  for (const std::string bad : {"", " 5", "5 ", "+5", "0x10", "1e3", "5.0", "0", "65", "-1", "abc", "1_0",
                                "99999999999999999999", "--5"}) {
    try {
      parse_whole_number("--workers", bad, 1, 64);
      ADD_FAILURE() << "taken: '" << bad << "'";
    } catch (const UsageError& e) {
      EXPECT_EQ(std::string(e.what()), "--workers takes a whole number from 1 to 64, not '" + bad + "'");
    }
  }
  EXPECT_THROW(parse_whole_number("--limit", "9223372036854775808", 0, kMost), UsageError);
  EXPECT_THROW(parse_whole_number("--limit", "-0x1", -5, 5), UsageError);
}

TEST(NumberOptions, DecimalNumbersHaveDigitsAndAtMostOnePoint) {
  const struct {
    std::string text;
    double value;
  } taken[] = {{"0", 0.0}, {"1", 1.0}, {"0.3", 0.3}, {".5", 0.5}, {"1.", 1.0}, {"1.000", 1.0}};
  for (const auto& t : taken)
    EXPECT_EQ(parse_decimal_number("--discount-factor", t.text, 0, 1), t.value) << t.text;
  EXPECT_EQ(parse_decimal_number("--delta", "-0.25", -1, 1), -0.25);

  for (const std::string bad :
       {"", ".", "nan", "inf", "1e-1", "0x1p-2", "-0.1", "1.5", " 0.3", "0,3", "1..2", "0.3.1", "+0.3"}) {
    try {
      parse_decimal_number("--discount-factor", bad, 0, 1);
      ADD_FAILURE() << "taken: '" << bad << "'";
    } catch (const UsageError& e) {
      EXPECT_EQ(std::string(e.what()), "--discount-factor takes a number from 0 to 1, not '" + bad + "'");
    }
  }
  try {
    parse_decimal_number("--ratio", "3", 0.5, 2.5);
  } catch (const UsageError& e) {
    EXPECT_EQ(std::string(e.what()), "--ratio takes a number from 0.5 to 2.5, not '3'");
  }
}

// The checks sit on the options: a value is refused as the command line is
// read, in the same sentence, and a good one reaches its target converted.
TEST(NumberOptions, CheckedOptionsRefuseWhileTheCommandLineIsRead) {
  CLI::App app;
  int workers = 5;
  std::optional<double> factor;
  takes_whole_number(app.add_option("--workers", workers), 1, 64);
  takes_decimal_number(app.add_option("--discount-factor", factor), 0, 1);

  app.parse(
      std::vector<std::string>{"0.25", "--discount-factor", "016", "--workers"});  // parse() reads backwards
  EXPECT_EQ(workers, 16);
  EXPECT_EQ(factor, 0.25);

  for (const auto& [option, value, sentence] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"--workers", "0x10", "--workers takes a whole number from 1 to 64, not '0x10'"},
           {"--workers", "", "--workers takes a whole number from 1 to 64, not ''"},
           {"--discount-factor", "", "--discount-factor takes a number from 0 to 1, not ''"}}) {
    try {
      app.parse(std::vector<std::string>{value, option});
      ADD_FAILURE() << option << " '" << value << "' taken";
    } catch (const CLI::ValidationError& e) {
      EXPECT_NE(std::string(e.what()).find(sentence), std::string::npos) << e.what();
    }
  }
}

TEST(ScanOptions, RegionsComeAsListsOrRepeatsAndMustLookLikeRegionNames) {
  EXPECT_EQ(parse_regions({"us-east-1,eu-west-1", " us-gov-west-1 ", "us-east-1"}),
            (std::vector<std::string>{"us-east-1", "eu-west-1", "us-gov-west-1"}));
  EXPECT_EQ(parse_regions({}), std::vector<std::string>{});
  for (const char* bad : {"", ",", "us-east", "US-EAST-1", "us_east_1", "useast1", "us-east-1;rm", "../x-1"})
    EXPECT_THROW(parse_regions({bad}), UsageError) << bad;
}

TEST(ScanOptions, OnlyTheThreeScanProfilesAreAccepted) {
  for (const char* ok : {"quick", "deep", "audit"}) EXPECT_NO_THROW(check_scan_profile(ok));
  for (const char* bad : {"", "Quick", "full"}) EXPECT_THROW(check_scan_profile(bad), UsageError) << bad;
}

// What a failed write to standard output says: the system's reason, or
// ReaderGone for a pipe nobody reads any more.
// Any text a user can type back is a tenant id; the byte after 0xC2 tells
// a C1 control (U+0085) from a character that only starts like one.
TEST(ScanOptions, TenantIdsAreAnyTextButEmptyBlankOrControlCharacters) {
  for (const std::string& ok :
       std::vector<std::string>{"acme corp", "\xc3\xbc\xe6\x97\xa5\xe6\x9c\xac", "a/b", "../../x", " a ",
                                "\xc2\xa9 acme", std::string(200, 't')})
    EXPECT_NO_THROW(check_tenant_option(ok)) << ok;
  for (const std::string& bad : std::vector<std::string>{"", " ", "   ", "a\nb", "\t", "red\x1b[0m",
                                                         "del\x7f", "next\xc2\x85", "\xc2\x9f"})
    EXPECT_THROW(check_tenant_option(bad), UsageError) << bad;
}

TEST(StandardOutput, AFailedWriteIsAnErrorWithItsReason) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  ::close(ends[0]);
  struct Case {
    const char* name;
    int fd;
    std::string error;  // "" for ReaderGone
  };
  const std::vector<Case> cases = {
      {"a full device", ::open("/dev/full", O_WRONLY | O_CLOEXEC),
       "Cannot write to standard output: No space left on device"},
      {"a descriptor not open for writing", ::open("/dev/null", O_RDONLY | O_CLOEXEC),
       "Cannot write to standard output: Bad file descriptor"},
      {"a pipe without a reader", ends[1], ""},
  };
  const auto previous = ::signal(SIGPIPE, SIG_IGN);  // as a parent may have left it
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_GE(c.fd, 0);
    FdBuffer buffer(c.fd);
    std::ostream out(&buffer);
    out << "findings\n";
    try {
      check_written(out);
      ADD_FAILURE() << "the failed write passed";
    } catch (const ReaderGone&) {
      EXPECT_EQ(c.error, "");
    } catch (const CliError& e) {
      EXPECT_EQ(e.what(), c.error);
    }
    ::close(c.fd);
  }
  ::signal(SIGPIPE, previous);

  std::ostringstream written;
  written << "fine";
  EXPECT_NO_THROW(check_written(written));
  std::ostringstream broken;
  broken.setstate(std::ios::badbit);
  EXPECT_THROW(check_written(broken), CliError);
}

TEST(OutputFiles, AnOutputThatIsAnInputIsRefusedHoweverItIsSpelt) {
  namespace fs = std::filesystem;
  std::string pattern = (fs::temp_directory_path() / "corvane-same-XXXXXX").string();
  const fs::path folder = ::mkdtemp(pattern.data());
  fs::create_directory(folder / "sub");
  { std::ofstream(folder / "in.json") << "{}"; }
  { std::ofstream(folder / "other.json") << "{}"; }
  fs::create_symlink(folder / "in.json", folder / "link.json");
  fs::create_hard_link(folder / "in.json", folder / "hard.json");
  const std::vector<InputFile> inputs = {{"--baseline", std::nullopt},
                                         {"the scan file", (folder / "in.json").string()}};
  for (const auto& same :
       {folder / "in.json", folder / "sub" / ".." / "in.json", folder / "link.json", folder / "hard.json"}) {
    try {
      refuse_output_that_is_input(same.string(), "--output", inputs);
      ADD_FAILURE() << same << " was taken";
    } catch (const UsageError& e) {
      EXPECT_EQ(std::string(e.what()), "--output " + same.string() + " is the same file as the scan file " +
                                           (folder / "in.json").string() +
                                           ", which it would overwrite: write to another file");
    }
  }
  for (const auto& other : {folder / "other.json", folder / "new.json", folder / "sub"})
    EXPECT_NO_THROW(refuse_output_that_is_input(other.string(), "--output", inputs)) << other;
  fs::remove_all(folder);
}

TEST(OutputFiles, AnOutputFolderMustBeOrBecomeAWritableFolder) {
  namespace fs = std::filesystem;
  std::string pattern = (fs::temp_directory_path() / "corvane-folder-XXXXXX").string();
  const fs::path folder = ::mkdtemp(pattern.data());
  { std::ofstream(folder / "plain") << "x"; }
  for (const auto& ok : {folder, folder / "new", folder / "new" / "deeper"})
    EXPECT_NO_THROW(check_output_folder("--out", ok.string())) << ok;
  for (const auto& bad : {folder / "plain", folder / "plain" / "sub"})
    EXPECT_THROW(check_output_folder("--out", bad.string()), UsageError) << bad;
  EXPECT_FALSE(fs::exists(folder / "new"));  // checking makes nothing
  fs::remove_all(folder);
}

}  // namespace
}  // namespace corvane::cli
