/*
 * A small template engine for text with {{ output }}, {% tag %} and {# comment #} markers. split
 * cuts the source into text, output and tag pieces and records the line where each starts. It also
 * applies the '-' whitespace trimming. TemplateParser turns the pieces into a tree of Nodes, and
 * it parses each expression with ExprParser over the tokens from tokenize. Renderer walks the tree
 * against a Scope that stacks loop and set frames over the caller's context and its lazy lists.
 * Environment owns the filters, builds templates from strings or from files under its directory,
 * and every failure surfaces as TemplateError prefixed with the template name and line.
 */
#include "corvane/output/templates/engine/engine.h"

#include <cmath>
#include <fstream>
#include <sstream>

#include "corvane/base/pyfloat.h"

namespace corvane::templates {

// Replaces the five HTML-special characters with entities and leaves every other byte as it is,
// apart from the control bytes handled below.
std::string escape_html(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        // A control character (other than the white space of line feed,
        // carriage return and tab) as a character reference: a page never
        // holds the raw byte, and the reader still sees that it is there.
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\r' && c != '\t') || c == '\x7f')
          out += "&#" + std::to_string(static_cast<int>(c)) + ";";
        else
          out += c;
    }
  }
  return out;
}

namespace {

// ---- values ------------------------------------------------------------------------

bool truthy(const Value& v) {
  // Undefined and null are false, numbers are true unless zero, strings are true unless empty, and
  // arrays and objects are true unless empty.
  const Json& j = v.json;
  if (!v.defined || j.is_null()) return false;
  if (j.is_boolean()) return j.get<bool>();
  if (j.is_number()) return j.get<double>() != 0.0;
  if (j.is_string()) return !j.get_ref<const std::string&>().empty();
  return !j.empty();
}

// The text a value prints as: strings as they are, reals as Python writes
// them, true/false as True/False, nothing for none.
std::string to_text(const Json& j) {
  if (j.is_null()) return "";
  if (j.is_string()) return j.get<std::string>();
  if (j.is_boolean()) return j.get<bool>() ? "True" : "False";
  if (j.is_number_float()) return py_repr(j.get<double>());
  // Integers and, below, arrays and objects print as JSON. Lists therefore print in compact JSON
  // form rather than Python's.
  if (j.is_number()) return j.dump();
  return compact_dumps(j);
}

// of wraps a value as defined and not marked safe, so it will be escaped on output. undefined
// stands for a missing name or member.
Value of(Json j) { return Value{std::move(j), false, true}; }
Value undefined() { return Value{Json(nullptr), false, false}; }

// Booleans count as 1 and 0. Any other non-number throws, naming the operation in `what`.
double number(const Value& v, const char* what) {
  if (v.json.is_boolean()) return v.json.get<bool>() ? 1.0 : 0.0;
  if (!v.json.is_number())
    throw std::runtime_error(std::string(what) + " needs a number, not " + to_text(v.json));
  return v.json.get<double>();
}

bool both_integers(const Value& a, const Value& b) {
  return (a.json.is_number_integer() || a.json.is_boolean()) &&
         (b.json.is_number_integer() || b.json.is_boolean());
}

std::int64_t integer(const Value& v) {
  return v.json.is_boolean() ? (v.json.get<bool>() ? 1 : 0) : v.json.get<std::int64_t>();
}

// Returns -1, 0 or 1. Numbers compare as doubles and strings compare byte by byte. Any other pair,
// including a number against a string, throws.
int compare(const Value& a, const Value& b) {
  if (a.json.is_number() && b.json.is_number()) {
    const double x = a.json.get<double>(), y = b.json.get<double>();
    return x < y ? -1 : x > y ? 1 : 0;
  }
  if (a.json.is_string() && b.json.is_string())
    return a.json.get<std::string>().compare(b.json.get<std::string>());
  throw std::runtime_error("cannot order " + to_text(a.json) + " and " + to_text(b.json));
}

// Numbers are equal by value whatever their kind, so 1 == 1.0 holds. Everything else uses Json
// equality.
bool equal(const Value& a, const Value& b) {
  if (a.json.is_number() && b.json.is_number()) return a.json.get<double>() == b.json.get<double>();
  return a.json == b.json;
}

// ---- expression tokens -----------------------------------------------------------------

enum class Tok { kName, kNumber, kString, kOp, kEnd };
struct Token {
  Tok kind;
  std::string text;
};

// Splits an expression into names, numbers, quoted strings and operators and always ends with a
// kEnd token. That end token lets the parser look one token ahead without a bounds check.
std::vector<Token> tokenize(const std::string& s) {
  std::vector<Token> out;
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      std::size_t j = i;
      while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_')) ++j;
      out.push_back({Tok::kName, s.substr(i, j - i)});
      i = j;
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      std::size_t j = i;
      while (j < s.size() && (std::isdigit(static_cast<unsigned char>(s[j])) || s[j] == '.')) ++j;
      out.push_back({Tok::kNumber, s.substr(i, j - i)});
      i = j;
    } else if (c == '\'' || c == '"') {
      std::string text;
      std::size_t j = i + 1;
      for (; j < s.size() && s[j] != c; ++j) {
        // Only \n is translated. Any other escaped character is kept without its backslash, so \'
        // yields a quote and \t yields 't'.
        if (s[j] == '\\' && j + 1 < s.size()) {
          ++j;
          text += s[j] == 'n' ? '\n' : s[j];
        } else {
          text += s[j];
        }
      }
      if (j >= s.size()) throw std::runtime_error("unterminated string");
      out.push_back({Tok::kString, text});
      i = j + 1;
    } else {
      // A two-character operator wins over its first character, so "<=" is one token rather than
      // "<" then "=".
      static const char* const kTwo[] = {"==", "!=", "<=", ">=", "//"};
      std::string op(1, c);
      for (const char* two : kTwo)
        if (s.compare(i, 2, two) == 0) op = two;
      if (std::string("()[].,|:=<>+-*/%~!").find(c) == std::string::npos)
        throw std::runtime_error(std::string("unexpected character '") + c + "'");
      out.push_back({Tok::kOp, op});
      i += op.size();
    }
  }
  out.push_back({Tok::kEnd, ""});
  return out;
}

// ---- expressions ------------------------------------------------------------------------

struct Scope;

// One node of an expression tree. args holds operands in order. A filter's first arg is the piped
// value and the rest are its positional arguments, and a conditional's args are condition, value,
// otherwise.
struct Expr {
  enum Kind {
    kLiteral,
    kName,
    kAttr,
    kIndex,
    kItems,
    kFilter,
    kNot,
    kAnd,
    kOr,
    kCompare,
    kIn,
    kNotIn,
    kTest,
    kArith,
    kNeg,
    kConcat,
    kCond,
    kList
  } kind;
  Json literal;
  std::string name;  // name, attribute, filter, operator or test
  std::vector<std::shared_ptr<Expr>> args;
  std::map<std::string, std::shared_ptr<Expr>> kwargs;
  bool negate = false;  // `is not`
};
using ExprPtr = std::shared_ptr<Expr>;

// Builds an expression node. A kLiteral made with no arguments holds a null Json and so stands for
// none.
ExprPtr make(Expr::Kind kind, std::vector<ExprPtr> args = {}, std::string name = "") {
  auto e = std::make_shared<Expr>();
  e->kind = kind;
  e->args = std::move(args);
  e->name = std::move(name);
  return e;
}

// Recursive-descent parser over the tokens of one expression. Each level calls the next tighter
// one. The order from loosest to tightest is conditional, or, and, not, comparisons and in/is, ~,
// + and -, * / // %, unary minus, | filters, then attributes, indexes and calls.
class ExprParser {
 public:
  explicit ExprParser(const std::string& text) : tokens_(tokenize(text)) {}

  // Parses one expression and throws if any token is left over, so "a b" is rejected.
  ExprPtr parse_all() {
    ExprPtr e = parse();
    if (peek().kind != Tok::kEnd) throw std::runtime_error("unexpected '" + peek().text + "'");
    return e;
  }
  ExprPtr parse() { return conditional(); }

  const Token& peek() const { return tokens_[pos_]; }
  Token next() { return tokens_[pos_++]; }
  bool accept(Tok kind, const std::string& text) {
    if (peek().kind == kind && peek().text == text) {
      ++pos_;
      return true;
    }
    return false;
  }
  void expect(Tok kind, const std::string& text) {
    if (!accept(kind, text)) throw std::runtime_error("expected '" + text + "' before '" + peek().text + "'");
  }
  std::string name() {
    if (peek().kind != Tok::kName) throw std::runtime_error("expected a name before '" + peek().text + "'");
    return next().text;
  }
  bool at_end() const { return peek().kind == Tok::kEnd; }

 private:
  ExprPtr conditional() {
    // Written as `value if cond else other`. With no else the result is none when the condition is
    // false.
    ExprPtr value = or_expr();
    if (accept(Tok::kName, "if")) {
      ExprPtr cond = or_expr();
      ExprPtr otherwise = accept(Tok::kName, "else") ? conditional() : make(Expr::kLiteral);
      return make(Expr::kCond, {cond, value, otherwise});
    }
    return value;
  }
  ExprPtr or_expr() {
    ExprPtr left = and_expr();
    while (accept(Tok::kName, "or")) left = make(Expr::kOr, {left, and_expr()});
    return left;
  }
  ExprPtr and_expr() {
    ExprPtr left = not_expr();
    while (accept(Tok::kName, "and")) left = make(Expr::kAnd, {left, not_expr()});
    return left;
  }
  ExprPtr not_expr() {
    if (accept(Tok::kName, "not")) return make(Expr::kNot, {not_expr()});
    return comparison();
  }
  ExprPtr comparison() {
    ExprPtr left = concat();
    for (;;) {
      // Comparisons fold left, so `a < b < c` is evaluated as `(a < b) < c`.
      const Token t = peek();
      if (t.kind == Tok::kOp && (t.text == "==" || t.text == "!=" || t.text == "<" || t.text == "<=" ||
                                 t.text == ">" || t.text == ">=")) {
        next();
        left = make(Expr::kCompare, {left, concat()}, t.text);
      } else if (accept(Tok::kName, "in")) {
        left = make(Expr::kIn, {left, concat()});
      } else if (t.kind == Tok::kName && t.text == "not" && tokens_[pos_ + 1].text == "in") {
        pos_ += 2;
        left = make(Expr::kNotIn, {left, concat()});
      } else if (accept(Tok::kName, "is")) {
        const bool negate = accept(Tok::kName, "not");
        // `x is not none` produces a kTest named "none" with negate set. The test name must be a
        // bare name.
        ExprPtr test = make(Expr::kTest, {left}, name());
        test->negate = negate;
        left = test;
      } else {
        return left;
      }
    }
  }
  ExprPtr concat() {
    ExprPtr left = additive();
    while (accept(Tok::kOp, "~")) left = make(Expr::kConcat, {left, additive()});
    return left;
  }
  ExprPtr additive() {
    ExprPtr left = multiplicative();
    while (peek().kind == Tok::kOp && (peek().text == "+" || peek().text == "-")) {
      const std::string op = next().text;
      left = make(Expr::kArith, {left, multiplicative()}, op);
    }
    return left;
  }
  ExprPtr multiplicative() {
    ExprPtr left = unary();
    while (peek().kind == Tok::kOp &&
           (peek().text == "*" || peek().text == "/" || peek().text == "//" || peek().text == "%")) {
      const std::string op = next().text;
      left = make(Expr::kArith, {left, unary()}, op);
    }
    return left;
  }
  // Unary minus binds looser than filters, so -x|round applies round first and then negates the
  // result.
  ExprPtr unary() {
    if (accept(Tok::kOp, "-")) return make(Expr::kNeg, {unary()});
    return filtered();
  }
  ExprPtr filtered() {
    ExprPtr value = postfix();
    while (accept(Tok::kOp, "|")) {
      ExprPtr filter = make(Expr::kFilter, {value}, name());
      if (accept(Tok::kOp, "(")) arguments(*filter);
      value = filter;
    }
    return value;
  }
  // Reads arguments up to ')'. An argument written as `name=` goes into kwargs, and a later repeat
  // of the same key replaces the earlier one. The rest are appended to args after the piped value.
  void arguments(Expr& call) {
    if (accept(Tok::kOp, ")")) return;
    for (;;) {
      if (peek().kind == Tok::kName && tokens_[pos_ + 1].kind == Tok::kOp && tokens_[pos_ + 1].text == "=") {
        const std::string key = next().text;
        next();
        call.kwargs[key] = parse();
      } else {
        call.args.push_back(parse());
      }
      if (accept(Tok::kOp, ")")) return;
      expect(Tok::kOp, ",");
    }
  }
  // `.name` becomes an attribute lookup. `.items()` is the only call allowed, and any other
  // `.name()` throws.
  ExprPtr postfix() {
    ExprPtr value = primary();
    for (;;) {
      if (accept(Tok::kOp, ".")) {
        const std::string attr = name();
        if (accept(Tok::kOp, "(")) {
          expect(Tok::kOp, ")");
          if (attr != "items") throw std::runtime_error("unknown method '" + attr + "'");
          value = make(Expr::kItems, {value});
        } else {
          value = make(Expr::kAttr, {value}, attr);
        }
      } else if (accept(Tok::kOp, "[")) {
        ExprPtr index = parse();
        expect(Tok::kOp, "]");
        value = make(Expr::kIndex, {value, index});
      } else {
        return value;
      }
    }
  }
  ExprPtr primary() {
    const Token t = next();
    if (t.kind == Tok::kNumber) {
      auto e = make(Expr::kLiteral);
      // A number token containing a dot becomes a double, otherwise a 64-bit integer. For example
      // "2" gives an integer and "2.5" gives a real.
      e->literal = t.text.find('.') != std::string::npos ? Json(std::stod(t.text)) : Json(std::stoll(t.text));
      return e;
    }
    if (t.kind == Tok::kString) {
      auto e = make(Expr::kLiteral);
      e->literal = t.text;
      return e;
    }
    if (t.kind == Tok::kName) {
      auto e = make(Expr::kLiteral);
      // Both lower-case and capitalised spellings of true, false and none are literals, and any
      // other name is a variable.
      if (t.text == "true" || t.text == "True") return e->literal = true, e;
      if (t.text == "false" || t.text == "False") return e->literal = false, e;
      if (t.text == "none" || t.text == "None") return e;
      return make(Expr::kName, {}, t.text);
    }
    if (t.kind == Tok::kOp && t.text == "(") {
      ExprPtr inner = parse();
      expect(Tok::kOp, ")");
      return inner;
    }
    if (t.kind == Tok::kOp && t.text == "[") {
      auto list = make(Expr::kList);
      if (!accept(Tok::kOp, "]")) {
        do list->args.push_back(parse());
        while (accept(Tok::kOp, ","));
        expect(Tok::kOp, "]");
      }
      return list;
    }
    throw std::runtime_error(t.kind == Tok::kEnd ? "unexpected end of expression"
                                                 : "unexpected '" + t.text + "'");
  }

  std::vector<Token> tokens_;
  std::size_t pos_ = 0;
};

// ---- nodes ---------------------------------------------------------------------------------

}  // namespace

// One element of a parsed template. The parser fills only the fields that belong to its kind. A
// kIf keeps its branches in order, and an else branch has a null condition.
struct Node {
  enum Kind { kText, kOutput, kIf, kFor, kSet } kind;
  int line = 0;
  std::string text;                // kText
  ExprPtr expr;                    // kOutput, kFor (iterable), kSet
  std::vector<std::string> names;  // kFor targets, kSet target
  std::vector<std::pair<ExprPtr, std::vector<std::shared_ptr<Node>>>> branches;  // kIf
  std::vector<std::shared_ptr<Node>> body, else_body;                            // kFor, kIf else
};

namespace {

// Variables visible while rendering: innermost scope first.
struct Scope {
  // Searched from the back, so the most recently pushed loop frame wins. The first frame is the
  // template's top-level frame for set.
  std::vector<std::map<std::string, Value>> frames;
  // Both pointers are set by Template::render and must outlive the rendering.
  const Json* context = nullptr;
  const LazyLists* lists = nullptr;

  // The lazy list `name` stands for, unless a loop or set variable hides it.
  const LazyList* lazy(const std::string& name) const {
    // A name bound in any frame hides the lazy list of the same name, whatever the frame's depth.
    for (const auto& frame : frames)
      if (frame.count(name) != 0) return nullptr;
    const auto it = lists->find(name);
    return it == lists->end() ? nullptr : &it->second;
  }

  // The lookup order is frames from innermost outward, then lazy lists (built into a whole array),
  // then the context. A name found nowhere is undefined rather than an error.
  Value lookup(const std::string& name) const {
    for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
      const auto found = it->find(name);
      if (found != it->end()) return found->second;
    }
    if (const LazyList* list = lazy(name)) return of(list->whole());
    const auto it = context->find(name);
    return it == context->end() ? undefined() : of(*it);
  }
};

// Evaluates expressions and writes nodes to a stream. Lazy lists are read through their size and
// item accessors where possible, so a loop, an emptiness test or a length does not build the whole
// list.
struct Renderer {
  const Environment& env;
  Scope scope;

  // The lazy list `e` is, when it is a bare name bound to one.
  const LazyList* lazy(const Expr& e) const { return e.kind == Expr::kName ? scope.lazy(e.name) : nullptr; }

  bool truthy_of(const Expr& e) {
    // A lazy list is true exactly when it has items, without building it.
    if (const LazyList* list = lazy(e)) return list->size > 0;
    return truthy(eval(e));
  }

  Value eval(const Expr& e) {
    switch (e.kind) {
      case Expr::kLiteral:
        return of(e.literal);
      case Expr::kName:
        return scope.lookup(e.name);
      case Expr::kAttr:
      case Expr::kIndex: {
        // Reading a member of an undefined value throws with the path, such as "a.b", while a
        // missing member itself is only undefined.
        const Value base = eval(*e.args[0]);
        if (!base.defined) throw std::runtime_error("'" + describe(*e.args[0]) + "' is undefined");
        const Json& j = base.json;
        if (e.kind == Expr::kAttr) {
          if (j.is_object() && j.contains(e.name)) return of(j[e.name]);
          return undefined();
        }
        const Value key = eval(*e.args[1]);
        if (j.is_object() && key.json.is_string() && j.contains(key.json.get<std::string>()))
          return of(j[key.json.get<std::string>()]);
        if ((j.is_array() || j.is_string()) && key.json.is_number_integer()) {
          std::int64_t i = key.json.get<std::int64_t>();
          const auto size =
              static_cast<std::int64_t>(j.is_array() ? j.size() : j.get_ref<const std::string&>().size());
          // Negative indexes count from the end. For example -1 on a size of 3 gives 2, and -4
          // stays out of range and yields undefined.
          if (i < 0) i += size;
          if (i >= 0 && i < size)
            return j.is_array() ? of(j[static_cast<std::size_t>(i)])
                                : of(Json(std::string(
                                      1, j.get_ref<const std::string&>()[static_cast<std::size_t>(i)])));
        }
        return undefined();
      }
      case Expr::kItems: {
        const Value base = eval(*e.args[0]);
        if (!base.json.is_object()) throw std::runtime_error("items() needs a mapping");
        Json pairs = Json::array();
        // Each member becomes a [key, value] pair in the object's iteration order, which a
        // two-name for loop can unpack.
        for (const auto& [k, v] : base.json.items()) pairs.push_back(Json::array({k, v}));
        return of(std::move(pairs));
      }
      case Expr::kFilter: {
        // length on a bare lazy list name answers from its size without building the list. Any
        // other filter use goes through the filter table.
        if (e.name == "length" && e.args.size() == 1 && e.kwargs.empty())
          if (const LazyList* list = lazy(*e.args[0])) return of(static_cast<std::int64_t>(list->size));
        const auto it = env.filters().find(e.name);
        if (it == env.filters().end()) throw std::runtime_error("no filter named '" + e.name + "'");
        const Value value = eval(*e.args[0]);
        std::vector<Value> args;
        for (std::size_t i = 1; i < e.args.size(); ++i) args.push_back(eval(*e.args[i]));
        std::map<std::string, Value> kwargs;
        for (const auto& [k, v] : e.kwargs) kwargs[k] = eval(*v);
        return it->second(value, args, kwargs);
      }
      case Expr::kNot:
        return of(!truthy_of(*e.args[0]));
      case Expr::kAnd: {
        const Value left = eval(*e.args[0]);
        // and and or return one of their operands rather than a boolean, and they skip evaluating
        // the right side when the left decides. For example `x or "n/a"` yields x when it is true.
        return truthy(left) ? eval(*e.args[1]) : left;
      }
      case Expr::kOr: {
        const Value left = eval(*e.args[0]);
        return truthy(left) ? left : eval(*e.args[1]);
      }
      case Expr::kCompare: {
        const Value a = eval(*e.args[0]), b = eval(*e.args[1]);
        if (e.name == "==") return of(equal(a, b));
        if (e.name == "!=") return of(!equal(a, b));
        const int c = compare(a, b);
        return of(e.name == "<" ? c < 0 : e.name == "<=" ? c <= 0 : e.name == ">" ? c > 0 : c >= 0);
      }
      case Expr::kIn:
      case Expr::kNotIn: {
        const Value item = eval(*e.args[0]), container = eval(*e.args[1]);
        bool found = false;
        if (container.json.is_object()) {
          found = item.json.is_string() && container.json.contains(item.json.get<std::string>());
        } else if (container.json.is_array()) {
          // Array membership uses equal, so 1 is found in [1.0].
          for (const Json& x : container.json) found = found || equal(of(x), item);
        } else if (container.json.is_string() && item.json.is_string()) {
          found = container.json.get<std::string>().find(item.json.get<std::string>()) != std::string::npos;
        } else {
          throw std::runtime_error("'in' needs a list, mapping or text");
        }
        return of(e.kind == Expr::kIn ? found : !found);
      }
      case Expr::kTest: {
        const Value v = eval(*e.args[0]);
        bool result;
        if (e.name == "defined")
          result = v.defined;
        else if (e.name == "none")
          result = v.defined && v.json.is_null();
        else if (e.name == "number")
          result = v.json.is_number();
        else if (e.name == "string")
          result = v.json.is_string();
        else
          throw std::runtime_error("no test named '" + e.name + "'");
        return of(e.negate ? !result : result);
      }
      case Expr::kArith: {
        const Value a = eval(*e.args[0]), b = eval(*e.args[1]);
        // + on two strings concatenates. Mixing a string with a number falls through to number()
        // and throws.
        if (e.name == "+" && a.json.is_string() && b.json.is_string())
          return of(a.json.get<std::string>() + b.json.get<std::string>());
        // / always yields a real, so 7 / 2 gives 3.5. A zero divisor throws.
        if (e.name == "/") {
          const double d = number(b, "/");
          if (d == 0.0) throw std::runtime_error("division by zero");
          return of(number(a, "/") / d);
        }
        if (both_integers(a, b)) {
          const std::int64_t x = integer(a), y = integer(b);
          if ((e.name == "//" || e.name == "%") && y == 0) throw std::runtime_error("division by zero");
          if (e.name == "+") return of(x + y);
          if (e.name == "-") return of(x - y);
          if (e.name == "*") return of(x * y);
          // Floor division for integers. For x = -7 and y = 2, x / y is -3, the remainder is
          // non-zero and the signs differ, so q = -4 and % gives -7 - (-8) = 1.
          const std::int64_t q = x / y - ((x % y != 0 && ((x < 0) != (y < 0))) ? 1 : 0);
          return of(e.name == "//" ? q : x - q * y);
        }
        const double x = number(a, e.name.c_str()), y = number(b, e.name.c_str());
        if (e.name == "+") return of(x + y);
        if (e.name == "-") return of(x - y);
        if (e.name == "*") return of(x * y);
        if (y == 0.0) throw std::runtime_error("division by zero");
        // The real path floors the quotient too, so -7.0 // 2 gives -4.0 and -7.0 % 2 gives 1.0.
        // Only // and % reach the zero check here.
        const double q = std::floor(x / y);
        return of(e.name == "//" ? q : x - q * y);
      }
      case Expr::kNeg: {
        const Value v = eval(*e.args[0]);
        if (v.json.is_number_integer()) return of(-v.json.get<std::int64_t>());
        return of(-number(v, "-"));
      }
      case Expr::kConcat:
        // ~ joins the text forms of any two values, so 1 ~ "a" gives "1a" and none adds nothing.
        return of(to_text(eval(*e.args[0]).json) + to_text(eval(*e.args[1]).json));
      case Expr::kCond:
        return truthy(eval(*e.args[0])) ? eval(*e.args[1]) : eval(*e.args[2]);
      case Expr::kList: {
        Json list = Json::array();
        for (const auto& a : e.args) list.push_back(eval(*a).json);
        return of(std::move(list));
      }
    }
    return undefined();
  }

  // Names the path of an expression for error messages. Only names and attribute chains are
  // spelled out.
  static std::string describe(const Expr& e) {
    if (e.kind == Expr::kName) return e.name;
    if (e.kind == Expr::kAttr) return describe(*e.args[0]) + "." + e.name;
    return "value";
  }

  // Any error other than TemplateError is rethrown as TemplateError with the template name and the
  // node's line. Because inner calls rethrow TemplateError unchanged, the line reported is the
  // innermost failing node.
  void render(const std::vector<std::shared_ptr<Node>>& nodes, std::ostream& out, const std::string& name) {
    for (const auto& node : nodes) {
      try {
        render_one(*node, out, name);
      } catch (const TemplateError&) {
        throw;
      } catch (const std::exception& e) {
        throw TemplateError(name + ":" + std::to_string(node->line) + ": " + e.what());
      }
    }
  }

  void render_one(const Node& node, std::ostream& out, const std::string& name) {
    switch (node.kind) {
      case Node::kText:
        out << node.text;
        return;
      case Node::kOutput: {
        const Value v = eval(*node.expr);
        // Output is HTML-escaped unless the value was marked safe by the safe or escape filter.
        out << (v.safe ? to_text(v.json) : escape_html(to_text(v.json)));
        return;
      }
      case Node::kIf:
        for (const auto& [cond, body] : node.branches) {
          // Runs the body of the first branch whose condition is true, or the else branch, whose
          // condition is null. If none matches, nothing is written.
          if (cond == nullptr || truthy_of(*cond)) {
            render(body, out, name);
            return;
          }
        }
        return;
      case Node::kSet:
        // Writes into the innermost frame. Inside a loop that is the iteration's frame, which is
        // dropped after the iteration, so a set there does not survive to the next one.
        scope.frames.back()[node.names[0]] = eval(*node.expr);
        return;
      case Node::kFor: {
        if (const LazyList* list = lazy(*node.expr)) {
          if (list->size == 0) render(node.else_body, out, name);
          for (std::size_t i = 0; i < list->size; ++i)
            loop_once(node, list->item(i), i, list->size, out, name);
          return;
        }
        const Value iterable = eval(*node.expr);
        // An undefined, null or empty-array iterable renders the else body instead.
        if (!iterable.defined || iterable.json.is_null() ||
            (iterable.json.is_array() && iterable.json.empty())) {
          render(node.else_body, out, name);
          return;
        }
        if (iterable.json.is_array()) {
          const std::size_t n = iterable.json.size();
          for (std::size_t i = 0; i < n; ++i) loop_once(node, iterable.json[i], i, n, out, name);
        } else if (iterable.json.is_object()) {
          const std::size_t n = iterable.json.size();
          std::size_t i = 0;
          // Looping over an object binds its keys, each as a string.
          for (const auto& [k, v] : iterable.json.items()) loop_once(node, Json(k), i++, n, out, name);
        } else {
          throw std::runtime_error("cannot loop over " + to_text(iterable.json));
        }
        return;
      }
    }
  }

  // The loop body for item `i` of `n`.
  void loop_once(const Node& node, const Json& item, std::size_t i, std::size_t n, std::ostream& out,
                 const std::string& name) {
    // One name binds the whole item. Several names need an array of exactly that length, as in
    // `for k, v in d.items()`.
    std::map<std::string, Value> frame;
    if (node.names.size() == 1) {
      frame[node.names[0]] = of(item);
    } else {
      if (!item.is_array() || item.size() != node.names.size())
        throw std::runtime_error("cannot unpack " + to_text(item) + " into " +
                                 std::to_string(node.names.size()) + " names");
      for (std::size_t k = 0; k < node.names.size(); ++k) frame[node.names[k]] = of(item[k]);
    }
    Json loop = Json::object();
    // For i = 0 of n = 3 this gives index 1, index0 0, first true, last false and length 3.
    loop["index"] = static_cast<std::int64_t>(i + 1);
    loop["index0"] = static_cast<std::int64_t>(i);
    loop["first"] = i == 0;
    loop["last"] = i + 1 == n;
    loop["length"] = static_cast<std::int64_t>(n);
    frame["loop"] = of(std::move(loop));
    // The frame holding the loop variables is pushed for the body and popped afterwards, so they
    // vanish after the loop.
    scope.frames.push_back(std::move(frame));
    render(node.body, out, name);
    scope.frames.pop_back();
  }
};

// ---- template parsing --------------------------------------------------------------------

struct Piece {
  enum Kind { kText, kOutput, kTag } kind;
  std::string text;
  int line;
};

// Cuts the source into text, output and tag pieces, each stamped with the line its text or tag
// starts on. Comments are dropped. A '-' just inside an opener trims the whitespace before it. A
// '-' just inside a closer trims the whitespace after it, which strip_next carries over to the
// next text.
std::vector<Piece> split(const std::string& source, const std::string& name) {
  std::vector<Piece> pieces;
  std::size_t i = 0;
  int line = 1;
  bool strip_next = false;
  const auto count_lines = [&](std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to; ++k) line += source[k] == '\n' ? 1 : 0;
  };
  // Using <= lets one more pass run after the last tag, which emits any trailing text and then
  // breaks.
  while (i <= source.size()) {
    std::size_t open = source.find('{', i);
    // A '{' counts as an opener only when followed by '{', '%' or '#'. Any other brace, and a '{'
    // as the very last byte, stay plain text.
    while (open != std::string::npos && open + 1 < source.size() &&
           std::string("{%#").find(source[open + 1]) == std::string::npos)
      open = source.find('{', open + 1);
    if (open + 1 >= source.size()) open = std::string::npos;
    std::string text = source.substr(i, open == std::string::npos ? std::string::npos : open - i);
    if (strip_next) {
      const std::size_t first = text.find_first_not_of(" \t\r\n");
      text = first == std::string::npos ? "" : text.substr(first);
    }
    const int text_line = line;
    count_lines(i, open == std::string::npos ? source.size() : open);
    if (open == std::string::npos) {
      if (!text.empty()) pieces.push_back({Piece::kText, text, text_line});
      break;
    }
    const char kind = source[open + 1];
    const std::string close = kind == '{' ? "}}" : kind == '%' ? "%}" : "#}";
    std::size_t inner = open + 2;
    // For example "a  {{- x }}" leaves the text "a" before the output piece.
    if (inner < source.size() && source[inner] == '-') {
      const std::size_t last = text.find_last_not_of(" \t\r\n");
      text = last == std::string::npos ? "" : text.substr(0, last + 1);
      ++inner;
    }
    if (!text.empty()) pieces.push_back({Piece::kText, text, text_line});
    // The first closer after the opener ends the tag, and a tag with no closer fails, citing the
    // line where it opened.
    const std::size_t end = source.find(close, inner);
    if (end == std::string::npos)
      throw TemplateError(name + ":" + std::to_string(line) + ": tag opened here is never closed with '" +
                          close + "'");
    std::size_t content_end = end;
    strip_next = false;
    // For example "{{ x -}}\n  b" sets strip_next, so the following text becomes "b".
    if (content_end > inner && source[content_end - 1] == '-') {
      --content_end;
      strip_next = true;
    }
    if (kind != '#')
      pieces.push_back(
          {kind == '{' ? Piece::kOutput : Piece::kTag, source.substr(inner, content_end - inner), line});
    count_lines(open, end + 2);
    i = end + 2;
  }
  return pieces;
}

// Builds the node tree from the pieces by recursive descent. pos_ is the next piece to read, and
// stop_rest_ and stop_line_ carry the text and line of the tag that ended the last body.
class TemplateParser {
 public:
  TemplateParser(std::vector<Piece> pieces, std::string name)
      : pieces_(std::move(pieces)), name_(std::move(name)) {}

  std::vector<std::shared_ptr<Node>> parse_top() {
    std::string stop;
    auto body = parse_body({}, stop);
    return body;
  }

 private:
  [[noreturn]] void fail(int line, const std::string& problem) const {
    throw TemplateError(name_ + ":" + std::to_string(line) + ": " + problem);
  }

  // An expression error is rethrown as TemplateError with the template name and the piece's line.
  ExprPtr expression(const std::string& text, int line) {
    try {
      return ExprParser(text).parse_all();
    } catch (const TemplateError&) {
      throw;
    } catch (const std::exception& e) {
      fail(line, e.what());
    }
  }

  // Nodes until a tag whose keyword is in `stops` (returned in `stop`, with
  // the tag's text in `stop_rest_`), or the end when `stops` is empty.
  std::vector<std::shared_ptr<Node>> parse_body(const std::vector<std::string>& stops, std::string& stop) {
    std::vector<std::shared_ptr<Node>> body;
    while (pos_ < pieces_.size()) {
      const Piece piece = pieces_[pos_++];
      if (piece.kind == Piece::kText) {
        auto node = std::make_shared<Node>();
        node->kind = Node::kText;
        node->text = piece.text;
        node->line = piece.line;
        body.push_back(node);
        continue;
      }
      if (piece.kind == Piece::kOutput) {
        auto node = std::make_shared<Node>();
        node->kind = Node::kOutput;
        node->line = piece.line;
        node->expr = expression(piece.text, piece.line);
        body.push_back(node);
        continue;
      }
      // The keyword is the first word of the tag and rest is everything after it. For example "if
      // a > 1" gives "if" and " a > 1".
      std::istringstream words(piece.text);
      std::string keyword;
      words >> keyword;
      const std::size_t at = piece.text.find(keyword);
      const std::string rest = piece.text.substr(at + keyword.size());
      // A stop keyword ends this body and is left for the caller. An end tag with no open block
      // reaches the final else and fails as an unexpected tag.
      for (const auto& s : stops) {
        if (s == keyword) {
          stop = keyword;
          stop_rest_ = rest;
          stop_line_ = piece.line;
          return body;
        }
      }
      if (keyword == "if") {
        body.push_back(parse_if(rest, piece.line));
      } else if (keyword == "for") {
        body.push_back(parse_for(rest, piece.line));
      } else if (keyword == "set") {
        // The target is the text before the first '=', trimmed, and the value is the expression
        // after it. So `set x = a == b` binds x to the comparison.
        const auto eq = rest.find('=');
        if (eq == std::string::npos) fail(piece.line, "set needs 'name = value'");
        std::string target = rest.substr(0, eq);
        target.erase(0, target.find_first_not_of(" \t"));
        target.erase(target.find_last_not_of(" \t") + 1);
        auto node = std::make_shared<Node>();
        node->kind = Node::kSet;
        node->line = piece.line;
        node->names = {target};
        node->expr = expression(rest.substr(eq + 1), piece.line);
        body.push_back(node);
      } else {
        fail(piece.line, keyword.empty() ? "empty tag" : "unexpected tag '" + keyword + "'");
      }
    }
    // Running out of pieces while an end tag is awaited fails at the line of the last piece,
    // naming the last stop keyword, such as 'endif' or 'endfor'.
    if (!stops.empty()) fail(pieces_.empty() ? 1 : pieces_.back().line, "missing '" + stops.back() + "'");
    return body;
  }

  std::shared_ptr<Node> parse_if(const std::string& condition, int line) {
    auto node = std::make_shared<Node>();
    node->kind = Node::kIf;
    node->line = line;
    // Each condition is paired with the body that follows it. An elif supplies the next condition
    // through stop_rest_, and any text after else is ignored.
    ExprPtr cond = expression(condition, line);
    for (;;) {
      std::string stop;
      auto body = parse_body({"elif", "else", "endif"}, stop);
      node->branches.push_back({cond, body});
      if (stop == "endif") return node;
      if (stop == "elif") {
        cond = expression(stop_rest_, stop_line_);
        continue;
      }
      auto else_body = parse_body({"endif"}, stop);
      node->branches.push_back({nullptr, else_body});
      return node;
    }
  }

  std::shared_ptr<Node> parse_for(const std::string& header, int line) {
    // The header is split at the first " in " with spaces around it. The names before it are
    // comma-separated and must not be empty.
    const auto in = header.find(" in ");
    if (in == std::string::npos) fail(line, "for needs 'name in list'");
    auto node = std::make_shared<Node>();
    node->kind = Node::kFor;
    node->line = line;
    std::string targets = header.substr(0, in);
    std::stringstream names(targets);
    for (std::string n; std::getline(names, n, ',');) {
      n.erase(0, n.find_first_not_of(" \t"));
      n.erase(n.find_last_not_of(" \t") + 1);
      if (n.empty()) fail(line, "for needs names before 'in'");
      node->names.push_back(n);
    }
    node->expr = expression(header.substr(in + 4), line);
    std::string stop;
    node->body = parse_body({"else", "endfor"}, stop);
    // A for loop's else body runs when the iterable is empty, undefined or null.
    if (stop == "else") node->else_body = parse_body({"endfor"}, stop);
    return node;
  }

  std::vector<Piece> pieces_;
  std::string name_;
  std::size_t pos_ = 0;
  std::string stop_rest_;
  int stop_line_ = 0;
};

// ---- standard filters -----------------------------------------------------------------------

Value arg_or(const std::vector<Value>& args, const std::map<std::string, Value>& kwargs, std::size_t index,
             const std::string& key, Value fallback) {
  // A filter argument is taken by position first, then by keyword, then from the fallback. For
  // example join(", ") and join(d=", ") both set the separator.
  if (index < args.size()) return args[index];
  const auto it = kwargs.find(key);
  return it == kwargs.end() ? fallback : it->second;
}

// Changes case byte by byte through toupper and tolower on each byte.
std::string text_case(std::string s, bool upper) {
  for (char& c : s)
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                : std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

Environment::Environment(std::filesystem::path directory) : directory_(std::move(directory)) {
  // safe keeps the value and whether it is defined, and marks it so output skips escaping.
  filters_["safe"] = [](const Value& v, const auto&, const auto&) { return Value{v.json, true, v.defined}; };
  const Filter escape = [](const Value& v, const auto&, const auto&) {
    // escape returns already-escaped text marked safe. A value that is already safe is not escaped
    // twice.
    return Value{Json(v.safe ? to_text(v.json) : escape_html(to_text(v.json))), true, true};
  };
  filters_["escape"] = escape;
  filters_["e"] = escape;
  // default returns the fallback, "" unless given, for an undefined value. With boolean true it
  // also returns the fallback for a defined but false value such as 0 or "".
  filters_["default"] = [](const Value& v, const auto& args, const auto& kwargs) {
    const Value fallback = arg_or(args, kwargs, 0, "default_value", of(Json("")));
    const bool boolean = truthy(arg_or(args, kwargs, 1, "boolean", of(false)));
    if (!v.defined || (boolean && !truthy(v))) return fallback;
    return v;
  };
  filters_["length"] = [](const Value& v, const auto&, const auto&) {
    // A string's length counts bytes, so multi-byte characters count more than once.
    if (v.json.is_string()) return of(static_cast<std::int64_t>(v.json.get_ref<const std::string&>().size()));
    if (v.json.is_array() || v.json.is_object()) return of(static_cast<std::int64_t>(v.json.size()));
    throw std::runtime_error("length needs a list, mapping or text");
  };
  filters_["round"] = [](const Value& v, const auto& args, const auto& kwargs) {
    // The precision defaults to 0 and must be an integer literal or value, so round(2.0) throws.
    const Value precision = arg_or(args, kwargs, 0, "precision", of(0));
    if (!precision.json.is_number_integer()) throw std::runtime_error("round needs a whole number of places");
    return of(py_round(number(v, "round"), static_cast<int>(precision.json.get<std::int64_t>())));
  };
  filters_["upper"] = [](const Value& v, const auto&, const auto&) {
    return of(text_case(to_text(v.json), true));
  };
  filters_["lower"] = [](const Value& v, const auto&, const auto&) {
    return of(text_case(to_text(v.json), false));
  };
  filters_["title"] = [](const Value& v, const auto&, const auto&) {
    // A letter is upper-cased when the byte before it is not a letter and lower-cased otherwise.
    // For example "hello wORLD" becomes "Hello World" and "o'neil" becomes "O'Neil".
    std::string s = to_text(v.json);
    bool after_letter = false;
    for (char& c : s) {
      const bool letter = std::isalpha(static_cast<unsigned char>(c)) != 0;
      if (letter)
        c = static_cast<char>(after_letter ? std::tolower(static_cast<unsigned char>(c))
                                           : std::toupper(static_cast<unsigned char>(c)));
      after_letter = letter;
    }
    return of(s);
  };
  filters_["join"] = [](const Value& v, const auto& args, const auto& kwargs) {
    // The separator defaults to the empty string, and each element is joined in its text form.
    const std::string sep = to_text(arg_or(args, kwargs, 0, "d", of(Json(""))).json);
    if (!v.json.is_array()) throw std::runtime_error("join needs a list");
    std::string out;
    bool first = true;
    for (const Json& x : v.json) {
      out += (first ? "" : sep) + to_text(x);
      first = false;
    }
    return of(out);
  };
}

// A filter added under an existing name replaces it, including the standard ones.
void Environment::add_filter(const std::string& name, Filter filter) { filters_[name] = std::move(filter); }

std::shared_ptr<const Template> Environment::from_string(const std::string& source,
                                                         const std::string& name) const {
  // The template is fully split and parsed here, so syntax errors surface when it is loaded rather
  // than when it is rendered.
  std::shared_ptr<Template> tpl(new Template(name, *this));
  tpl->body_ = TemplateParser(split(source, name), name).parse_top();
  return tpl;
}

std::shared_ptr<const Template> Environment::get_template(const std::string& name) const {
  const std::filesystem::path relative(name);
  // Absolute paths, empty names and any ".." component are refused before the file is opened, so
  // only paths below the directory are read.
  bool escapes = relative.is_absolute() || name.empty();
  for (const auto& part : relative) escapes = escapes || part == "..";
  if (escapes) throw TemplateNotFound("template '" + name + "' is not a name inside " + directory_.string());
  const std::filesystem::path path = directory_ / relative;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw TemplateNotFound("template '" + name + "' not found in " + directory_.string());
  std::ostringstream source;
  source << in.rdbuf();
  return from_string(source.str(), name);
}

// Builds the full array by asking for every item in order, as a plain name reference needs.
Json LazyList::whole() const {
  Json items = Json::array();
  for (std::size_t i = 0; i < size; ++i) items.push_back(item(i));
  return items;
}

std::string Template::render(const Json& context, const LazyLists& lists) const {
  std::ostringstream out;
  render(context, out, lists);
  return std::move(out).str();
}

// The context must be a JSON object. One empty frame is pushed first, so a top-level set has a
// frame to write into.
void Template::render(const Json& context, std::ostream& out, const LazyLists& lists) const {
  if (!context.is_object()) throw TemplateError(name_ + ": the context must be a mapping");
  Renderer renderer{*env_, Scope{}};
  renderer.scope.context = &context;
  renderer.scope.lists = &lists;
  renderer.scope.frames.emplace_back();
  renderer.render(body_, out, name_);
}

}  // namespace corvane::templates
