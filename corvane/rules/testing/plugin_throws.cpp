// A plug-in whose registration fails; the loader must log it and go on.
#include <stdexcept>

extern "C" __attribute__((visibility("default"))) void corvane_register_rules() {
  throw std::runtime_error("test plug-in refuses to register");
}
