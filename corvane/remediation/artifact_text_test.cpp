#include "corvane/remediation/artifact_text.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(ArtifactText, ValuesAreSanitisedAndPlaceholdersMustResolve) {
  const ArtifactValues values = {
      {"id", ArtifactValue::text("vol-1\"; $(x)\n")},
      {"address", ArtifactValue::address("vol-1.a b")},
      {"waste", ArtifactValue::waste(1e16)},
      {"none", ArtifactValue::waste(std::nullopt)},
  };
  EXPECT_EQ(render_artifact(R"(ID="{{id}}" {{address}} ${{waste}} {{none}})", values),
            R"(ID="vol-1 x" vol_1_a_b $1e+16 N/A)");
  EXPECT_THROW(render_artifact("{{missing}}", values), std::logic_error);
  EXPECT_THROW(render_artifact("{{id", values), std::logic_error);
}

TEST(ArtifactText, IdentifiersAreRefusedRatherThanCut) {
  EXPECT_EQ(ArtifactValue::identifier(std::string(256, 'a') + ";$").str(), std::string(256, 'a'));
  EXPECT_THROW(ArtifactValue::identifier(std::string(257, 'a')), ValueError);
  EXPECT_EQ(ArtifactValue::text(std::string(257, 'a')).str().size(), 256u);
}

TEST(ArtifactText, NumbersStandOnlyWhereANumberGoes) {
  struct Case {
    Json value;
    const char* text;
  };
  const Case cases[] = {
      {Json(7), "7"},           {Json(14.0), "14.0"}, {Json(15.3), "15.3"},
      {Json("7; rm -rf"), "?"}, {Json(nullptr), "?"}, {Json(std::nan("")), "?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ArtifactValue::number(&c.value, "?").str(), c.text);
  }
  EXPECT_EQ(ArtifactValue::number(nullptr, "?").str(), "?");
}

TEST(ArtifactText, MoneyIsGroupedWithTwoDecimals) {
  EXPECT_EQ(ArtifactValue::money(1234567.891).str(), "1,234,567.89");
  EXPECT_EQ(ArtifactValue::money(370.368).str(), "370.37");
  EXPECT_EQ(ArtifactValue::money(0.125).str(), "0.12");
  EXPECT_EQ(ArtifactValue::money(0).str(), "0.00");
}

}  // namespace
}  // namespace corvane
