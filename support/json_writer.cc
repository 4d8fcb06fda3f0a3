// Writing Json values as text: the default form, the compact form and the canonical form.
#include "support/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "support/json_utf8.h"

namespace orvel {

namespace {

using json_detail::CodePoint;
using json_detail::decode_utf8;

// ---------------------------------------------------------------------------------------------
// Writer pieces.

void append_unit(std::string& out, unsigned unit) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char escape[6] = {'\\',
                          'u',
                          kHex[(unit >> 12) & 0xF],
                          kHex[(unit >> 8) & 0xF],
                          kHex[(unit >> 4) & 0xF],
                          kHex[unit & 0xF]};
  out.append(escape, sizeof escape);
}

// Quotes s and escapes everything outside printable ASCII, so the output is pure ASCII whatever s
// holds. Printable runs are copied at once, and the switch handles the byte that stopped the run.
void append_string(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t run = i;
    while (run < s.size() && s[run] >= 0x20 && s[run] <= 0x7E && s[run] != '"' && s[run] != '\\') {
      ++run;
    }
    out.append(s, i, run - i);
    i = run;
    if (i == s.size()) break;
    const unsigned char b = static_cast<unsigned char>(s[i]);
    switch (b) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (b < 0x80) {
          append_unit(out, b);
          break;
        }
        const CodePoint cp = decode_utf8(s, i);
        if (cp.length == 0) {
          append_unit(out, 0xFFFD);  // not UTF-8: one replacement character per byte
          break;
        }
        if (cp.value > 0xFFFF) {
          const char32_t v = cp.value - 0x10000;
          append_unit(out, 0xD800 + (v >> 10));
          append_unit(out, 0xDC00 + (v & 0x3FF));
        } else {
          append_unit(out, cp.value);
        }
        // The whole sequence is consumed here, so continue skips the one-byte step below.
        i += cp.length;
        continue;
    }
    ++i;
  }
  out += '"';
}

// Writes a double as Python's repr does. NaN and the infinities use the words the reader accepts,
// so they read back.
void append_real(std::string& out, double x) {
  if (std::isnan(x)) {
    out += "NaN";
    return;
  }
  if (std::isinf(x)) {
    out += x < 0 ? "-Infinity" : "Infinity";
    return;
  }
  // Shortest round-trip digits come from the scientific form: "-d.ddde+XX".
  char buf[64];
  // Without a precision, to_chars gives the shortest digits that read back to x, with an
  // explicitly signed exponent of at least two digits: 0.0125 gives "1.25e-02".
  const auto result = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(result.ptr - buf));
  const std::size_t e = sci.find('e');
  int exponent = 0;
  // The exponent digits start after the sign at e+1.
  for (std::size_t i = e + 2; i < sci.size(); ++i) exponent = exponent * 10 + (sci[i] - '0');
  if (sci[e + 1] == '-') exponent = -exponent;
  // Python's repr switches to exponent form when the point would sit at -4 or beyond 16, and
  // then prints exactly what to_chars does.
  const int point = exponent + 1;
  // 1e16 has point 17 and stays "1e+16"; 1e15 has point 16 and is written out in full as
  // "1000000000000000.0".
  if (point <= -4 || point > 16) {
    out += sci;
    return;
  }
  std::string_view mantissa = sci.substr(0, e);
  if (mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  // These are the mantissa's digits without the point: "1.25" gives "125".
  std::string digits(mantissa.substr(0, 1));
  if (mantissa.size() > 2) digits += mantissa.substr(2);
  const auto count = static_cast<int>(digits.size());
  // 0.0125 has point -1: "0.", one zero, then "125", giving 0.0125.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point < count) {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  } else {
    // 100.0 has point 3, past its one digit: "1", two zeros and ".0", giving 100.0.
    out += digits;
    out.append(static_cast<std::size_t>(point - count), '0');
    out += ".0";
  }
}

}  // namespace

// Private access for the writer.
class JsonCodec {
 public:
  // Writes root into out without recursion. start writes a scalar or an empty container whole and
  // pushes any other container. The loop then writes the next child of the innermost open
  // container, closing it when its children run out. Frames hold pointers into the tree, so it
  // must stay alive and unchanged until write returns.
  static void write(std::string& out, const Json& root, JsonFormat format) {
    const std::string_view item_separator = format.spaced ? ", " : ",";
    const std::string_view key_separator = format.spaced ? ": " : ":";
    struct Frame {
      const Json* node;
      std::size_t next = 0;
      std::vector<const JsonObject::Member*> sorted;  // with sort_keys only
    };
    // Containers being written, outermost first; the nesting never reaches the call stack.
    std::vector<Frame> stack;
    // Writes a scalar or an empty container whole, or opens a container and stacks it.
    const auto start = [&](const Json& v) {
      switch (v.kind()) {
        case Json::Kind::Null:
          out += "null";
          return;
        case Json::Kind::Bool:
          out += std::get<bool>(v.value_) ? "true" : "false";
          return;
        case Json::Kind::Int: {
          char buf[24];
          const auto r = std::to_chars(buf, buf + sizeof buf, std::get<std::int64_t>(v.value_));
          out.append(buf, r.ptr);
          return;
        }
        case Json::Kind::BigInt:
          out += std::get<Json::BigInt>(v.value_).digits;
          return;
        case Json::Kind::Real:
          append_real(out, std::get<double>(v.value_));
          return;
        case Json::Kind::String:
          append_string(out, std::get<std::string>(v.value_));
          return;
        case Json::Kind::Array:
          if (std::get<Json::Array>(v.value_).empty()) {
            out += "[]";
          } else {
            out += '[';
            stack.push_back(Frame{&v});
          }
          return;
        case Json::Kind::Object: {
          const JsonObject& object = std::get<JsonObject>(v.value_);
          if (object.empty()) {
            out += "{}";
            return;
          }
          out += '{';
          Frame frame{&v};
          if (format.sort_keys) {
            frame.sorted.reserve(object.size());
            for (const auto& member : object) frame.sorted.push_back(&member);
            // Byte order of UTF-8 is code point order (std::string compares bytes unsigned).
            std::sort(frame.sorted.begin(), frame.sorted.end(),
                      [](const auto* a, const auto* b) { return a->first < b->first; });
          }
          stack.push_back(std::move(frame));
          return;
        }
      }
    };
    start(root);
    while (!stack.empty()) {
      Frame& top = stack.back();  // start() may grow the stack: do not use `top` after it
      if (const auto* array = std::get_if<Json::Array>(&top.node->value_)) {
        if (top.next == array->size()) {
          out += ']';
          stack.pop_back();
          continue;
        }
        // A separator goes before each child but the first.
        if (top.next > 0) out += item_separator;
        start((*array)[top.next++]);
      } else {
        const JsonObject& object = std::get<JsonObject>(top.node->value_);
        if (top.next == object.size()) {
          out += '}';
          stack.pop_back();
          continue;
        }
        if (top.next > 0) out += item_separator;
        // Without sort_keys, members go out in the object's own order, by index from begin().
        const JsonObject::Member& member =
            format.sort_keys ? *top.sorted[top.next]
                             : object.begin()[static_cast<std::ptrdiff_t>(top.next)];
        // next is advanced before start, since start may push a frame and leave `top` dangling.
        ++top.next;
        append_string(out, member.first);
        out += key_separator;
        start(member.second);
      }
    }
  }
};

void write_json_to(std::string& out, const Json& value, JsonFormat format) {
  JsonCodec::write(out, value, format);
}

std::string write_json(const Json& value, JsonFormat format) {
  std::string out;
  write_json_to(out, value, format);
  return out;
}

// Uses spaced separators, as in {"a": 1, "b": [1, 2]}.
std::string to_json(const Json& value) {
  return write_json(value, {.spaced = true});
}

// No spaces and sorted keys, so the object's member order does not show in the text:
// {"a":1,"b":[1,2]}.
std::string canonical_json(const Json& value) {
  return write_json(value, {.spaced = false, .sort_keys = true});
}

// No spaces; sort_keys is left at JsonFormat's default.
std::string compact_json(const Json& value) {
  return write_json(value, {.spaced = false});
}

// Formats one double the way the writer does: 100.0 gives "100.0", and 1e16 gives "1e+16".
std::string json_real(double x) {
  std::string out;
  append_real(out, x);
  return out;
}

// Quotes and escapes one string the way the writer does.
std::string json_string(std::string_view utf8) {
  std::string out;
  append_string(out, utf8);
  return out;
}

}  // namespace orvel
