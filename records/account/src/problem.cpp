#include "quil/records/account/problem.h"

#include "quil/records/account/book.h"

namespace quil::account {

tl::expected<Problem, json::Error> problem_deserialize(std::string_view body) {
  return json::from_text<Problem>(body);
}

tl::expected<Problem, json::Error> problem_deserialize(std::span<const uint8_t> body) {
  return problem_deserialize(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
}

std::string picture_body_write(std::span<const uint8_t> picture) {
  return json::to_text(PictureBody{{picture.begin(), picture.end()}});
}

}  // namespace quil::account
