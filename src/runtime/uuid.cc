#include "runtime/uuid.h"

#include <algorithm>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_generators.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace runtime {

std::string uuid4_hex() {
  static thread_local boost::uuids::random_generator generator;
  std::string text = boost::uuids::to_string(generator());
  std::erase(text, '-');
  return text;
}

}  // namespace runtime
