#include "runtime/uuid.h"

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>

namespace runtime {

namespace {

// The 32 hexadecimal digits of `id`, without the dashes of the usual form.
std::string hex_digits(const boost::uuids::uuid& id) {
  constexpr char kDigits[] = "0123456789abcdef";
  std::string text(2 * id.size(), '\0');
  std::size_t i = 0;
  for (const std::uint8_t byte : id) {
    text[i++] = kDigits[byte >> 4];
    text[i++] = kDigits[byte & 0x0f];
  }
  return text;
}

// Counts the forks of this process: a thread whose generator was seeded in
// an earlier generation seeds it again.
std::atomic<unsigned> g_fork_generation{0};

void note_fork_in_child() { g_fork_generation.fetch_add(1, std::memory_order_relaxed); }

unsigned fork_generation() {
  static const bool registered = [] {
    (void)::pthread_atfork(nullptr, nullptr, &note_fork_in_child);
    return true;
  }();
  (void)registered;
  return g_fork_generation.load(std::memory_order_relaxed);
}

}  // namespace

std::string uuid4_hex() {
  static thread_local boost::uuids::random_generator generator;
  return hex_digits(generator());
}

std::string fast_uuid4_hex() {
  struct Seeded {
    explicit Seeded(unsigned generation) : generation(generation) {}
    const unsigned generation;
    boost::uuids::random_generator_mt19937 generator;  // seeded from the OS on construction
  };
  static thread_local std::optional<Seeded> seeded;
  const unsigned generation = fork_generation();
  if (!seeded || seeded->generation != generation) seeded.emplace(generation);
  return hex_digits(seeded->generator());
}

}  // namespace runtime
