// The Json value and its ordered object.
#include "support/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <numeric>

#include "support/json_utf8.h"

namespace orvel {

using json_detail::is_digit;

// ---------------------------------------------------------------------------------------------
// JsonObject

JsonObject::JsonObject(std::vector<Member> members) : members_(std::move(members)) {
  const std::size_t n = members_.size();
  if (n < 2) return;
  // A later duplicate hands its value to the first occurrence and is dropped.
  std::vector<bool> dropped(n, false);
  bool any_dropped = false;
  const auto merge = [&](std::size_t first, std::size_t later) {
    members_[first].second = std::move(members_[later].second);
    dropped[later] = true;
    any_dropped = true;
  };
  if (n <= kLinearSearchMax) {
    for (std::size_t i = 1; i < n; ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        if (!dropped[j] && members_[j].first == members_[i].first) {
          merge(j, i);
          break;
        }
      }
    }
  } else {
    // Sorting keeps large hostile objects at n log n; the stable sort keeps each key's
    // occurrences in input order.
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [this](std::size_t a, std::size_t b) {
      return members_[a].first < members_[b].first;
    });
    for (std::size_t i = 0; i < n;) {
      std::size_t j = i + 1;
      while (j < n && members_[order[j]].first == members_[order[i]].first)
        merge(order[i], order[j++]);
      i = j;
    }
  }
  if (any_dropped) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (dropped[i]) continue;
      if (kept != i) members_[kept] = std::move(members_[i]);
      ++kept;
    }
    members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(kept), members_.end());
  }
  rebuild_index();
}

void JsonObject::rebuild_index() {
  by_key_.clear();
  if (members_.size() <= kLinearSearchMax) return;
  by_key_.resize(members_.size());
  std::iota(by_key_.begin(), by_key_.end(), std::size_t{0});
  std::sort(by_key_.begin(), by_key_.end(),
            [this](std::size_t a, std::size_t b) { return members_[a].first < members_[b].first; });
}

std::vector<std::size_t>::const_iterator JsonObject::lower_bound(std::string_view key) const {
  return std::lower_bound(by_key_.begin(), by_key_.end(), key,
                          [this](std::size_t i, std::string_view k) {
                            return std::string_view(members_[i].first) < k;
                          });
}

std::size_t JsonObject::position_of(std::string_view key) const {
  if (by_key_.empty()) {
    for (std::size_t i = 0; i < members_.size(); ++i) {
      if (members_[i].first == key) return i;
    }
    return members_.size();
  }
  const auto it = lower_bound(key);
  if (it != by_key_.end() && members_[*it].first == key) return *it;
  return members_.size();
}

const Json* JsonObject::find(std::string_view key) const {
  const std::size_t i = position_of(key);
  return i < members_.size() ? &members_[i].second : nullptr;
}

Json* JsonObject::find(std::string_view key) {
  const std::size_t i = position_of(key);
  return i < members_.size() ? &members_[i].second : nullptr;
}

Json& JsonObject::set(std::string_view key, Json value) {
  const std::size_t i = position_of(key);
  if (i < members_.size()) {
    members_[i].second = std::move(value);
    return members_[i].second;
  }
  const auto slot = by_key_.empty() ? by_key_.end() : lower_bound(key);
  members_.emplace_back(std::string(key), std::move(value));
  if (!by_key_.empty()) {
    by_key_.insert(slot, members_.size() - 1);
  } else if (members_.size() > kLinearSearchMax) {
    rebuild_index();
  }
  return members_.back().second;
}

Json& JsonObject::operator[](std::string_view key) {
  if (Json* found = find(key)) return *found;
  return set(key, Json());
}

bool JsonObject::erase(std::string_view key) {
  const std::size_t i = position_of(key);
  if (i == members_.size()) return false;
  members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(i));
  if (members_.size() <= kLinearSearchMax) {
    by_key_.clear();
  } else if (!by_key_.empty()) {
    by_key_.erase(std::find(by_key_.begin(), by_key_.end(), i));
    for (std::size_t& p : by_key_) {
      if (p > i) --p;
    }
  }
  return true;
}

bool operator==(const JsonObject& a, const JsonObject& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [key, value] : a) {
    const Json* other = b.find(key);
    if (other == nullptr || !(*other == value)) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Json

namespace {
bool has_children(const Json& j) {
  return (j.is_array() && !j.as_array().empty()) || (j.is_object() && !j.as_object().empty());
}
}  // namespace

Json::Json(const char* s) {
  if (s != nullptr) value_ = std::string(s);
}

Json::Value Json::shallow_copy(const Value& v) {
  if (std::holds_alternative<Array>(v)) return Value(std::in_place_type<Array>);
  if (std::holds_alternative<Object>(v)) return Value(std::in_place_type<Object>);
  return v;
}

Json::Json(const Json& other) : value_(shallow_copy(other.value_)) {
  if (!has_children(other)) return;
  // Copies level by level through an explicit list of containers still to fill. Each
  // container is filled completely before its children are listed, so the listed pointers
  // stay valid.
  std::vector<std::pair<const Json*, Json*>> todo{{&other, this}};
  while (!todo.empty()) {
    const auto [from, to] = todo.back();
    todo.pop_back();
    if (const auto* items = std::get_if<Array>(&from->value_)) {
      Array& copy = std::get<Array>(to->value_);
      copy.reserve(items->size());
      for (const Json& item : *items) {
        copy.emplace_back();
        copy.back().value_ = shallow_copy(item.value_);
      }
      for (std::size_t i = 0; i < items->size(); ++i) {
        if (has_children((*items)[i])) todo.emplace_back(&(*items)[i], &copy[i]);
      }
    } else {
      const Object& members = std::get<Object>(from->value_);
      Object& copy = std::get<Object>(to->value_);
      copy.members_.reserve(members.size());
      for (const auto& [key, value] : members.members_) {
        copy.members_.emplace_back(key, Json());
        copy.members_.back().second.value_ = shallow_copy(value.value_);
      }
      copy.by_key_ = members.by_key_;
      for (std::size_t i = 0; i < members.size(); ++i) {
        const Json& value = members.members_[i].second;
        if (has_children(value)) todo.emplace_back(&value, &copy.members_[i].second);
      }
    }
  }
}

Json::Json(Json&& other) noexcept : value_(std::move(other.value_)) {
  other.value_.emplace<std::nullptr_t>();
}

Json& Json::operator=(const Json& other) {
  if (this != &other) {
    Json copy(other);
    value_.swap(copy.value_);
  }
  return *this;
}

Json& Json::operator=(Json&& other) noexcept {
  if (this != &other) {
    // `other` may live inside this value: take it out before the old value goes.
    Json taken(std::move(other));
    value_.swap(taken.value_);
  }
  return *this;
}

Json::~Json() {
  if (has_children(*this)) release_children();
}

void Json::release_children() noexcept {
  // Nested containers are moved into a flat list before anything is destroyed, so each
  // destructor sees at most one level of children and deep values never recurse.
  std::vector<Json> pending;
  const auto detach = [&pending](Json& j) {
    if (auto* items = std::get_if<Array>(&j.value_)) {
      for (Json& item : *items) {
        if (has_children(item)) pending.push_back(std::move(item));
      }
      items->clear();
    } else if (auto* members = std::get_if<Object>(&j.value_)) {
      for (auto& member : members->members_) {
        if (has_children(member.second)) pending.push_back(std::move(member.second));
      }
      members->members_.clear();
      members->by_key_.clear();
    }
  };
  detach(*this);
  while (!pending.empty()) {
    Json j = std::move(pending.back());
    pending.pop_back();
    detach(j);
  }
}

Json Json::array(std::initializer_list<Json> items) {
  return Json(Array(items));
}

Json Json::object(std::initializer_list<std::pair<std::string_view, Json>> members) {
  Object object;
  for (const auto& [key, value] : members) object.set(key, value);
  return Json(std::move(object));
}

Json Json::integer(std::string_view decimal) {
  std::string_view digits = decimal;
  const bool negative = digits.starts_with('-');
  if (negative) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), is_digit)) {
    throw JsonError("not an integer in decimal");
  }
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  std::string text = negative && digits != "0" ? "-" : "";
  text += digits;
  std::int64_t n = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), n);
  if (r.ec == std::errc()) return Json(n);
  Json big;
  big.value_ = BigInt{std::move(text)};
  return big;
}

const char* Json::kind_name(Kind kind) {
  switch (kind) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return "boolean";
    case Kind::Int:
    case Kind::BigInt:
      return "integer";
    case Kind::Real:
      return "real";
    case Kind::String:
      return "text";
    case Kind::Array:
      return "array";
    case Kind::Object:
      return "object";
  }
  return "unknown";
}

void Json::wrong_kind(const char* wanted) const {
  if (wanted == std::string_view("integer") && is_big_int()) {
    throw JsonError("integer beyond 64 bits: " + std::get<BigInt>(value_).digits);
  }
  throw JsonError(std::string("expected ") + wanted + ", got " + kind_name(kind()));
}

bool Json::as_bool() const {
  if (!is_bool()) wrong_kind("boolean");
  return std::get<bool>(value_);
}

std::int64_t Json::as_int() const {
  if (!is_int()) wrong_kind("integer");
  return std::get<std::int64_t>(value_);
}

double Json::as_double() const {
  switch (kind()) {
    case Kind::Int:
      return static_cast<double>(std::get<std::int64_t>(value_));
    case Kind::Real:
      return std::get<double>(value_);
    case Kind::BigInt: {
      const std::string& digits = std::get<BigInt>(value_).digits;
      double x = 0;
      const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), x);
      if (r.ec == std::errc::result_out_of_range) {
        x = digits.front() == '-' ? -std::numeric_limits<double>::infinity()
                                  : std::numeric_limits<double>::infinity();
      }
      return x;
    }
    default:
      wrong_kind("number");
  }
}

const std::string& Json::as_string() const {
  if (!is_string()) wrong_kind("text");
  return std::get<std::string>(value_);
}

std::string Json::integer_text() const {
  if (is_int()) return std::to_string(std::get<std::int64_t>(value_));
  if (!is_big_int()) wrong_kind("integer");
  return std::get<BigInt>(value_).digits;
}

const Json::Array& Json::as_array() const {
  if (!is_array()) wrong_kind("array");
  return std::get<Array>(value_);
}

Json::Array& Json::as_array() {
  if (!is_array()) wrong_kind("array");
  return std::get<Array>(value_);
}

const Json::Object& Json::as_object() const {
  if (!is_object()) wrong_kind("object");
  return std::get<Object>(value_);
}

Json::Object& Json::as_object() {
  if (!is_object()) wrong_kind("object");
  return std::get<Object>(value_);
}

const Json* Json::find(std::string_view key) const {
  const auto* members = std::get_if<Object>(&value_);
  return members != nullptr ? members->find(key) : nullptr;
}

Json* Json::find(std::string_view key) {
  auto* members = std::get_if<Object>(&value_);
  return members != nullptr ? members->find(key) : nullptr;
}

const Json& Json::at(std::string_view key) const {
  const Json* found = as_object().find(key);
  if (found == nullptr) throw JsonError("no member \"" + std::string(key) + "\"");
  return *found;
}

Json& Json::set(std::string_view key, Json value) {
  if (is_null()) value_.emplace<Object>();
  return as_object().set(key, std::move(value));
}

Json& Json::operator[](std::string_view key) {
  if (is_null()) value_.emplace<Object>();
  return as_object()[key];
}

const Json& Json::at(std::size_t index) const {
  const Array& items = as_array();
  if (index >= items.size()) {
    throw JsonError("index " + std::to_string(index) + " out of range (size " +
                    std::to_string(items.size()) + ")");
  }
  return items[index];
}

Json& Json::at(std::size_t index) {
  return const_cast<Json&>(static_cast<const Json&>(*this).at(index));
}

void Json::push_back(Json value) {
  if (is_null()) value_.emplace<Array>();
  as_array().push_back(std::move(value));
}

std::size_t Json::size() const {
  if (is_array()) return std::get<Array>(value_).size();
  if (is_object()) return std::get<Object>(value_).size();
  wrong_kind("array or object");
}

bool operator==(const Json& a, const Json& b) {
  // Pairs still to compare, so deep values never recurse.
  std::vector<std::pair<const Json*, const Json*>> todo{{&a, &b}};
  while (!todo.empty()) {
    const auto [x, y] = todo.back();
    todo.pop_back();
    if (x->kind() != y->kind()) return false;
    if (const auto* items = std::get_if<Json::Array>(&x->value_)) {
      const auto& others = std::get<Json::Array>(y->value_);
      if (items->size() != others.size()) return false;
      for (std::size_t i = 0; i < items->size(); ++i) todo.emplace_back(&(*items)[i], &others[i]);
    } else if (const auto* members = std::get_if<JsonObject>(&x->value_)) {
      const auto& others = std::get<JsonObject>(y->value_);
      if (members->size() != others.size()) return false;
      for (const auto& [key, value] : *members) {
        const Json* other = others.find(key);
        if (other == nullptr) return false;
        todo.emplace_back(&value, other);
      }
    } else if (!(x->value_ == y->value_)) {
      return false;
    }
  }
  return true;
}

bool is_falsy(const Json& value) {
  switch (value.kind()) {
    case Json::Kind::Null:
      return true;
    case Json::Kind::Bool:
      return !value.as_bool();
    case Json::Kind::Int:
      return value.as_int() == 0;
    case Json::Kind::BigInt:
      return false;
    case Json::Kind::Real:
      return value.as_double() == 0.0;
    case Json::Kind::String:
      return value.as_string().empty();
    case Json::Kind::Array:
    case Json::Kind::Object:
      return value.empty();
  }
  return false;
}

std::string text_form(const Json& value) {
  return value.is_string() ? value.as_string() : to_json(value);
}

}  // namespace orvel
