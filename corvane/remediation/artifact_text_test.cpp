#include "corvane/remediation/artifact_text.h"

#include <stdexcept>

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

}  // namespace
}  // namespace corvane
