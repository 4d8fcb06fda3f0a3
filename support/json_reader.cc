// Reading JSON text into Json values.
#include "support/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "support/json_utf8.h"

namespace orvel {

namespace {

using json_detail::append_utf8;
using json_detail::CodePoint;
using json_detail::decode_utf8;
using json_detail::is_digit;

// ---------------------------------------------------------------------------------------------
// Reader. Our own rather than nlohmann's: python's json.loads, which the platform uses, reads
// NaN, Infinity and -Infinity and turns 1E400 into inf, and canonical bodies must read the same
// here; nlohmann refuses all of these. Containers under construction live on an explicit stack,
// so the nesting costs heap, bounded by kMaxJsonDepth, never call stack.

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Parses the whole text as one value without recursion. Each turn of the outer loop starts a
  // value: an opening bracket pushes a Frame, and anything else is a scalar. The inner loop files
  // the finished value into the top frame. A comma then sends control back out for the next
  // element, while a closing bracket closes that frame and files it into its parent. Once the
  // stack is empty only whitespace may remain, so "1 2" fails.
  Json read() {
    if (text_.starts_with("\xEF\xBB\xBF")) pos_ = 3;  // python drops it from bytes as well
    std::vector<Frame> stack;
    Json value;
    for (;;) {
      skip_space();
      if (at_end()) fail("unexpected end of text");
      const char c = peek();
      if (c == '[' || c == '{') {
        // The check comes before the push, so the stack never holds more than kMaxJsonDepth
        // frames, however deep the text goes.
        if (stack.size() >= kMaxJsonDepth) fail("nesting too deep");
        ++pos_;
        stack.push_back(Frame{c == '{', {}, {}, {}});
        skip_space();
        // This branch is a container that is not empty. For an object, the first member name and
        // colon are read now, so the next turn reads its value. At end of text an array goes round
        // and fails on the at_end check there.
        if (at_end() || peek() != (c == '{' ? '}' : ']')) {
          if (c == '{') read_key(stack.back());
          continue;  // on to the first element
        }
        // For an empty container, close pops the frame just pushed, and the [] or {} is filed into
        // its parent like a scalar.
        ++pos_;
        value = close(stack);
      } else {
        value = read_scalar();
      }
      // Put the finished value into its container; a closing bracket finishes that one in turn.
      for (;;) {
        if (stack.empty()) {
          skip_space();
          if (!at_end()) fail("unexpected text after the value");
          return value;
        }
        Frame& top = stack.back();
        if (top.object) {
          top.members.emplace_back(std::move(top.key), std::move(value));
        } else {
          top.items.push_back(std::move(value));
        }
        skip_space();
        if (at_end()) fail("unexpected end of text");
        if (peek() == ',') {
          ++pos_;
          // A trailing comma fails on the next read: [1,] reaches read_scalar with ']', and
          // {"a":1,} fails in read_key.
          if (top.object) read_key(top);
          break;
        }
        if (peek() != (top.object ? '}' : ']')) {
          fail(top.object ? "expected ',' or '}'" : "expected ',' or ']'");
        }
        ++pos_;
        // close pops the frame `top` refers to; the loop fetches the new top before using it
        // again.
        value = close(stack);
      }
    }
  }

 private:
  struct Frame {
    bool object;
    Json::Array items;
    std::vector<JsonObject::Member> members;
    std::string key;  // of the member being read
  };

  [[noreturn]] void fail(const char* reason) const {
    throw JsonError("invalid JSON at byte " + std::to_string(pos_) + ": " + reason);
  }
  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }
  unsigned char byte_at(std::size_t i) const { return static_cast<unsigned char>(text_[i]); }
  void skip_space() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) {
      ++pos_;
    }
  }
  bool consume(std::string_view word) {
    if (!text_.substr(pos_).starts_with(word)) return false;
    pos_ += word.size();
    return true;
  }

  static Json close(std::vector<Frame>& stack) {
    Frame frame = std::move(stack.back());
    stack.pop_back();
    if (frame.object) return Json(JsonObject(std::move(frame.members)));
    return Json(std::move(frame.items));
  }

  // Leaves pos_ just past the colon; the member's value is read by the next turn of read's outer
  // loop.
  void read_key(Frame& frame) {
    skip_space();
    if (at_end() || peek() != '"') fail("expected a member name");
    frame.key = read_string();
    skip_space();
    if (at_end() || peek() != ':') fail("expected ':'");
    ++pos_;
  }

  // Called with at least one byte left. A word that only starts right, such as "nul" or "Inf",
  // breaks out and fails, as do '+', '.' and any other byte. A '-' not followed by Infinity goes
  // to read_number, which rejects "-x".
  Json read_scalar() {
    switch (peek()) {
      case '"':
        return Json(read_string());
      case 't':
        if (consume("true")) return Json(true);
        break;
      case 'f':
        if (consume("false")) return Json(false);
        break;
      case 'n':
        if (consume("null")) return Json();
        break;
      case 'N':
        if (consume("NaN")) return Json(std::numeric_limits<double>::quiet_NaN());
        break;
      case 'I':
        if (consume("Infinity")) return Json(std::numeric_limits<double>::infinity());
        break;
      case '-':
        if (consume("-Infinity")) return Json(-std::numeric_limits<double>::infinity());
        return read_number();
      default:
        if (is_digit(peek())) return read_number();
        break;
    }
    fail("unexpected character");
  }

  void skip_digits() {
    while (!at_end() && is_digit(peek())) ++pos_;
  }

  // Accepts the JSON number grammar and no more. A leading zero ends the integer part, so in "01"
  // only the 0 is read and the 1 fails back in read as text after the value. A fraction or
  // exponent makes the number real, so 1e2 reads as a double and 100 as an integer.
  Json read_number() {
    const std::size_t start = pos_;
    if (peek() == '-') ++pos_;
    if (at_end() || !is_digit(peek())) fail("invalid number");
    if (peek() == '0') {
      ++pos_;
    } else {
      skip_digits();
    }
    bool real = false;
    if (!at_end() && peek() == '.') {
      ++pos_;
      if (at_end() || !is_digit(peek())) fail("invalid number");
      skip_digits();
      real = true;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (at_end() || !is_digit(peek())) fail("invalid number");
      skip_digits();
      real = true;
    }
    const std::string_view text = text_.substr(start, pos_ - start);
    const char* first = text.data();
    const char* last = first + text.size();
    if (!real) {
      std::int64_t n = 0;
      // "-0" reads as the integer 0. A value past the int64 range, such as 9223372036854775808,
      // fails here and keeps its digits through Json::integer.
      if (std::from_chars(first, last, n).ec == std::errc()) return Json(n);
      return Json::integer(text);  // beyond 64 bits
    }
    double x = 0;
    if (std::from_chars(first, last, x).ec == std::errc::result_out_of_range) {
      x = out_of_range(text);
    }
    return Json(x);
  }

  // from_chars leaves the value alone when it does not fit a double; python gives an infinity
  // or zero of the same sign. Which one follows from the decimal exponent of the first
  // non-zero digit: overflow needs it above 300, underflow below -300.
  static double out_of_range(std::string_view text) {
    const bool negative = text.front() == '-';
    if (negative) text.remove_prefix(1);
    const std::size_t e = text.find_first_of("eE");
    long long exponent = 0;
    if (e != std::string_view::npos) {
      std::size_t i = e + 1;
      const bool down = text[i] == '-';
      if (text[i] == '+' || text[i] == '-') ++i;
      for (; i < text.size(); ++i) {
        // The cap at 10^9 keeps a long run of exponent digits from overflowing; any exponent that
        // large already decides the result.
        exponent = std::min(exponent * 10 + (text[i] - '0'), 1000000000LL);
      }
      if (down) exponent = -exponent;
    }
    const std::string_view mantissa = text.substr(0, e);
    const std::size_t point = mantissa.find('.');
    const std::string_view whole = mantissa.substr(0, point);
    long long lead = 0;
    // The grammar forbids leading zeros, so a whole part other than "0" has its first non-zero
    // digit at 10^(size-1): "123" gives 2.
    if (whole != "0") {
      lead = static_cast<long long>(whole.size()) - 1;
    } else if (point != std::string_view::npos) {
      const std::string_view fraction = mantissa.substr(point + 1);
      const std::size_t first = fraction.find_first_not_of('0');
      if (first == std::string_view::npos) return negative ? -0.0 : 0.0;
      // For "0.0001" the first non-zero fraction digit sits at index 3, so lead is -4.
      lead = -static_cast<long long>(first) - 1;
    }
    // For 1E400, lead 0 plus exponent 400 is positive, giving infinity; for -0.5e-400, lead -1
    // plus -400 gives -0.0.
    const double magnitude = lead + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -magnitude : magnitude;
  }

  // Reads exactly four hex digits, in either case, and leaves pos_ after them: "00e9" gives 0xE9,
  // which is 233.
  unsigned read_hex4() {
    if (text_.size() - pos_ < 4) fail("invalid \\u escape");
    unsigned value = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = peek();
      unsigned digit = 0;
      if (c >= '0' && c <= '9') {
        digit = static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<unsigned>(c - 'A' + 10);
      } else {
        fail("invalid \\u escape");
      }
      value = value * 16 + digit;
      ++pos_;
    }
    return value;
  }

  void read_escape(std::string& out) {
    ++pos_;  // the backslash
    if (at_end()) fail("unterminated string");
    const char c = peek();
    ++pos_;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        out += c;
        return;
      case 'b':
        out += '\b';
        return;
      case 'f':
        out += '\f';
        return;
      case 'n':
        out += '\n';
        return;
      case 'r':
        out += '\r';
        return;
      case 't':
        out += '\t';
        return;
      case 'u':
        break;
      default:
        // Step back so the error names the byte of the bad escape letter.
        --pos_;
        fail("invalid escape");
    }
    char32_t cp = read_hex4();
    if (cp >= 0xDC00 && cp <= 0xDFFF) fail("unpaired surrogate");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // Python would keep a lone surrogate, but it has no UTF-8 form: every string read here
      // stays valid UTF-8 instead.
      if (!consume("\\u")) fail("unpaired surrogate");
      const char32_t low = read_hex4();
      if (low < 0xDC00 || low > 0xDFFF) fail("unpaired surrogate");
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(out, cp);
  }

  // Called with pos_ on the opening quote; returns the decoded text and leaves pos_ past the
  // closing quote. Runs of printable ASCII and well-formed UTF-8 are copied at once, and the byte
  // that stops a run is handled after it.
  std::string read_string() {
    ++pos_;  // the opening quote
    std::string out;
    for (;;) {
      // Copy runs of ordinary characters at once.
      std::size_t run = pos_;
      while (run < text_.size()) {
        const unsigned char b = byte_at(run);
        if (b >= 0x80) {
          const std::size_t length = decode_utf8(text_, run).length;
          // A malformed or truncated sequence ends the run, and the byte is reported below as
          // invalid UTF-8 rather than as an unterminated string.
          if (length == 0) break;
          run += length;
        } else if (b >= 0x20 && b != '"' && b != '\\') {
          ++run;
        } else {
          break;
        }
      }
      out.append(text_, pos_, run - pos_);
      pos_ = run;
      if (at_end()) fail("unterminated string");
      const unsigned char b = byte_at(pos_);
      if (b == '"') {
        ++pos_;
        return out;
      }
      if (b == '\\') {
        read_escape(out);
      } else if (b < 0x20) {
        fail("control character in string");
      } else {
        fail("invalid UTF-8");
      }
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

// Turns a JsonError into nullopt, with its message in *error when error is given; other exceptions
// pass through.
std::optional<Json> parse_json(std::string_view text, std::string* error) {
  try {
    return Reader(text).read();
  } catch (const JsonError& e) {
    if (error != nullptr) *error = e.what();
    return std::nullopt;
  }
}

Json parse_json_or_throw(std::string_view text) {
  return Reader(text).read();
}

}  // namespace orvel
