// A small template engine for the subset of Jinja2's syntax our report
// templates use. Values are JSON; every printed value is HTML-escaped unless
// it passed through the `safe` filter.
//
// Syntax: {{ expr }}, {% if %}/{% elif %}/{% else %}/{% endif %},
// {% for x in list %} (also `for k, v in map.items()`) with loop.index,
// loop.index0, loop.first, loop.last, loop.length and {% else %} for an empty
// list, {% set name = expr %}, {# comments #}, and "-" beside a delimiter to
// trim the white space on that side. Expressions: literals (strings, numbers,
// true/false/none), names, a.b, a[b], calls of .items(), filters with
// arguments (x|f, x|f(a, name=b)), not/and/or, comparisons, in / not in,
// is [not] defined / none, + - * / // %, ~ (join as text), unary minus,
// `a if cond else b`, and list literals.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvane/base/json.h"

namespace corvane::templates {

// A syntax or rendering error: "<template>:<line>: <problem>".
class TemplateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The template file does not exist in the loader's directory.
class TemplateNotFound : public TemplateError {
 public:
  using TemplateError::TemplateError;
};

// A value during rendering: JSON, marked safe when it must not be escaped.
struct Value {
  Json json;
  bool safe = false;
  bool defined = true;  // false for a name or member that does not exist
};

// A filter: the value, the positional arguments and the named ones. Throws
// std::exception (its text becomes the rendering error) on bad input.
using Filter = std::function<Value(const Value& value, const std::vector<Value>& args,
                                   const std::map<std::string, Value>& kwargs)>;

// HTML-escapes & < > " ' as &amp; &lt; &gt; &#34; &#39;, and each control
// character other than line feed, carriage return and tab as its character
// reference (ESC as &#27;).
std::string escape_html(const std::string& text);

// A list whose items are made one at a time as a loop reaches them, so a long
// list is never held whole. Bound to a name at render time, it shadows a
// context value of that name. `for x in name`, `if name`, `not name` and
// `name | length` use it as it is; any other use of the name makes the whole
// list first. `item(i)` is called for 0 <= i < size, in order, once per loop.
struct LazyList {
  std::size_t size = 0;
  std::function<Json(std::size_t)> item;

  // Every item, in order, as one list.
  Json whole() const;
};
using LazyLists = std::map<std::string, LazyList>;

class Template;

// Templates of one directory, with the standard filters (default, length,
// round, upper, lower, title, join, safe, escape) and any added ones. Not
// synchronised: one environment per thread.
class Environment {
 public:
  explicit Environment(std::filesystem::path directory);

  void add_filter(const std::string& name, Filter filter);

  // Loads and parses `name`, relative to the directory (no absolute path, no
  // ".."). Throws TemplateNotFound, or TemplateError for a syntax error.
  std::shared_ptr<const Template> get_template(const std::string& name) const;

  // Parses `source` under `name` without reading a file.
  std::shared_ptr<const Template> from_string(const std::string& source,
                                              const std::string& name = "<string>") const;

  const std::map<std::string, Filter>& filters() const { return filters_; }

 private:
  std::filesystem::path directory_;
  std::map<std::string, Filter> filters_;
};

struct Node;

// A parsed template. Rendering reads the context only.
class Template {
 public:
  // The page for `context` (a JSON object of named values) and `lists`.
  // Throws TemplateError naming the template and line of the failing tag.
  std::string render(const Json& context, const LazyLists& lists = {}) const;

  // The same page written to `out` as it is made, never held whole. On an
  // error, what was written before the failing tag stays written.
  void render(const Json& context, std::ostream& out, const LazyLists& lists = {}) const;

  const std::string& name() const { return name_; }

 private:
  friend class Environment;
  Template(std::string name, const Environment& env) : name_(std::move(name)), env_(&env) {}
  std::string name_;
  const Environment* env_;
  std::vector<std::shared_ptr<Node>> body_;
};

}  // namespace corvane::templates
