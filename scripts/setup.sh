#!/usr/bin/env bash
# Installs the Debian packages the build needs, then configures and builds.
# With --tests (what scripts/test.sh asks for) it also installs the test
# tools and builds the tests and benchmarks; without, only the product and
# the fake AWS endpoint the demo serves. Safe to run again: apt skips what is
# present, CMake rebuilds only what changed. Compiles go through ccache when
# it is installed (unless CMAKE_CXX_COMPILER_LAUNCHER names another launcher),
# so a rebuild on a machine that built before is mostly cache hits.
set -euo pipefail
cd "$(dirname "$0")/.."

WITH_TESTS=OFF
for arg in "$@"; do
  case "$arg" in
    --tests) WITH_TESTS=ON ;;
    *) echo "setup.sh: unknown argument '$arg' (only --tests)" >&2; exit 2 ;;
  esac
done

PACKAGES=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  nlohmann-json3-dev libcurl4-openssl-dev libssl-dev libsqlite3-dev
  libpugixml-dev libfmt-dev libspdlog-dev libcli11-dev libcpp-httplib-dev
  libhpdf-dev uuid-dev libsimdjson-dev
  ccache  # compiler cache: a second build of the same sources is mostly hits
)
TEST_PACKAGES=(
  libgtest-dev libgmock-dev libbenchmark-dev
  poppler-utils qpdf  # the PDF report tests read pages back with pdftotext, pdfinfo, qpdf
  python3-botocore  # a second opinion on request signatures in one test
  chromium          # loads the HTML reports and the dashboard headless in their tests
  openssl           # makes the certificates of the TLS tests
  python3-yaml      # reads the generated CloudFormation template back in one test
)
[ "$WITH_TESTS" = ON ] && PACKAGES+=("${TEST_PACKAGES[@]}")

missing=()
# The service models come from npm; a machine that already has node keeps its own.
command -v npm >/dev/null 2>&1 || PACKAGES+=(nodejs npm)
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

BUILD_DIR="${BUILD_DIR:-build}"
LAUNCHER=()
if [ -z "${CMAKE_CXX_COMPILER_LAUNCHER:-}" ] && command -v ccache >/dev/null 2>&1; then
  LAUNCHER=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" \
  -DCORVANE_WERROR="${CORVANE_WERROR:-OFF}" -DCORVANE_BUILD_TESTS="$WITH_TESTS" ${LAUNCHER[@]+"${LAUNCHER[@]}"}
cmake --build "$BUILD_DIR" --parallel "$(nproc)"
