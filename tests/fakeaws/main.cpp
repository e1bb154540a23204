// fakeaws --estate FILE [--port N] [--request-log FILE]
// Serves the estate on 127.0.0.1, prints the port on standard output and
// serves until it is killed.
#include <csignal>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "tests/fakeaws/fake_aws.h"

namespace {

int usage(const std::string& problem) {
  std::cerr << "fakeaws: " << problem << "\nusage: fakeaws --estate FILE [--port N] [--request-log FILE]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string estate_path, log_path;
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return usage(arg + " needs a value");
    const std::string value = argv[++i];
    if (arg == "--estate") {
      estate_path = value;
    } else if (arg == "--request-log") {
      log_path = value;
    } else if (arg == "--port") {
      try {
        std::size_t used = 0;
        port = std::stoi(value, &used);
        if (used != value.size() || port < 0 || port > 65535) throw std::out_of_range(value);
      } catch (const std::exception&) {
        return usage("--port must be a number from 0 to 65535, not \"" + value + "\"");
      }
    } else {
      return usage("unknown option " + arg);
    }
  }
  if (estate_path.empty()) return usage("--estate is required");

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // the server threads inherit the mask

  try {
    std::ifstream in(estate_path);
    if (!in) return usage("cannot read " + estate_path);
    std::stringstream text;
    text << in.rdbuf();
    corvane::fakeaws::FakeAws fake(corvane::parse_json(text.str()));
    if (!log_path.empty()) fake.set_request_log(log_path);
    fake.start(port);
    std::cout << fake.port() << std::endl;
    std::cerr << "fakeaws: serving " << estate_path << " at " << fake.endpoint_url() << '\n';
    int received = 0;
    sigwait(&signals, &received);
    fake.stop();
    // What a scan did to the endpoint, for checking connection reuse by hand.
    std::cerr << "fakeaws: " << fake.requests().size() << " request(s) over " << fake.connections_accepted()
              << " connection(s), at most " << fake.max_concurrent_requests() << " at once\n";
  } catch (const std::exception& e) {
    std::cerr << "fakeaws: " << e.what() << '\n';
    return 1;
  }
  return 0;
}
