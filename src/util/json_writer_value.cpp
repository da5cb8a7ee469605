// The dynamic value's writer, apart from the rest of the writer so that the typed messages do
// not depend on the value type.
#include "src/util/json.hpp"
#include "src/util/json_writer.hpp"

#include <algorithm>
#include <vector>

namespace tarvonic::json {

Writer& Writer::value_sorted(const Value& v) {
  switch (v.type()) {
    case Type::null: return null();
    case Type::boolean: return boolean(v.as_bool());
    case Type::number: {
      const Number& n = v.as_number();
      switch (n.kind()) {
        case Number::Kind::unsigned_integer: return u64(n.u64());
        case Number::Kind::signed_integer: return i64(n.i64());
        case Number::Kind::floating: break;
      }
      return f64(n.f64());
    }
    case Type::string: return string(v.as_string());
    case Type::array:
      begin_array();
      for (const Value& e : v.as_array()) value_sorted(e);
      return end_array();
    case Type::object: break;
  }
  const Object& members = v.as_object();
  std::vector<const Member*> order;
  order.reserve(members.size());
  for (const Member& m : members) order.push_back(&m);
  // Byte order: char_traits<char> compares as unsigned char. Stable, so the last of a repeated
  // key is the last of its run.
  std::stable_sort(order.begin(), order.end(), [](const Member* a, const Member* b) { return a->key < b->key; });
  begin_object();
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i + 1 < order.size() && order[i + 1]->key == order[i]->key) continue;
    key(order[i]->key);
    value_sorted(order[i]->value);
  }
  return end_object();
}

}  // namespace tarvonic::json
