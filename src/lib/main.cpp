#include "common/log.hpp"

int main() {
  velto::log::get(velto::log::kLib)->info("velto starting");
  return 0;
}
