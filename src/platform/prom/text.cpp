/*
 * Turns metric families into the text exposition format and reads that format back. WriteText
 * walks the families and sends each sample line through AppendSample, which shares its escaping
 * and number formatting with the rest of the writer. ParseText cuts the input into lines and feeds
 * them in order to one Parser, which remembers the families, types and label sets seen so far.
 * Order matters there: a TYPE line decides how later sample names and labels are understood, so
 * that several lines can build up one summary or histogram metric. The first bad line ends the
 * parse with its number and reason.
 */
#include "platform/prom/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <unordered_map>

#include <fmt/format.h>

namespace vivodareze::prom {

// Non-finite values are handled first because fmt would spell them "nan" and "inf", not in the way
// the text format writes them.
std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", v);
}

// ---- Writing ----

namespace {

// Escaping the newline keeps a help text or label value on its one line, and escaping the
// backslash lets a reader tell the two apart. Double quotes are escaped only for label values,
// where a bare one would end the value; help text is not quoted.
void AppendEscaped(std::string& out, std::string_view s, bool quote) {
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quote && c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

// extra is the quantile or le label that the Metric does not hold among its labels; null means
// there is none. It is written last: name lat_bucket, extra le="0.1" and value 3 give
// lat_bucket{le="0.1"} 3. Braces are left out when there is no label at all.
void AppendSample(std::string& out, std::string_view name, const std::vector<LabelPair>& labels,
                  const LabelPair* extra, double value, const std::optional<int64_t>& ts) {
  out += name;
  if (!labels.empty() || extra) {
    out += '{';
    bool first = true;
    auto add = [&](const LabelPair& l) {
      if (!first) out += ',';
      first = false;
      out += l.name;
      out += "=\"";
      AppendEscaped(out, l.value, true);
      out += '"';
    };
    for (const auto& l : labels) add(l);
    if (extra) add(*extra);
    out += '}';
  }
  out += ' ';
  out += FormatValue(value);
  if (ts) fmt::format_to(std::back_inserter(out), " {}", *ts);
  out += '\n';
}

}  // namespace

std::string WriteText(const std::vector<MetricFamily>& families) {
  std::string out;
  for (const auto& f : families) {
    if (!f.help.empty()) {
      out += "# HELP " + f.name + ' ';
      AppendEscaped(out, f.help, false);
      out += '\n';
    }
    fmt::format_to(std::back_inserter(out), "# TYPE {} {}\n", f.name, TypeName(f.type));
    for (const auto& m : f.metrics) {
      switch (f.type) {
        case MetricType::kSummary:
          for (const auto& q : m.quantiles) {
            LabelPair ql{"quantile", FormatValue(q.quantile)};
            AppendSample(out, f.name, m.labels, &ql, q.value, m.timestamp_ms);
          }
          AppendSample(out, f.name + "_sum", m.labels, nullptr, m.sample_sum, m.timestamp_ms);
          AppendSample(out, f.name + "_count", m.labels, nullptr, m.sample_count, m.timestamp_ms);
          break;
        case MetricType::kHistogram: {
          bool has_inf = false;
          for (const auto& b : m.buckets) {
            LabelPair le{"le", FormatValue(b.upper_bound)};
            has_inf = has_inf || std::isinf(b.upper_bound);
            AppendSample(out, f.name + "_bucket", m.labels, &le, b.cumulative_count, m.timestamp_ms);
          }
          // A histogram's +Inf bucket counts every observation, so when the buckets lack one it is
          // written from sample_count. With a single bucket le="0.1" of 3 and a count of 5, an
          // le="+Inf" line of 5 follows.
          if (!has_inf) {
            LabelPair le{"le", "+Inf"};
            AppendSample(out, f.name + "_bucket", m.labels, &le, m.sample_count, m.timestamp_ms);
          }
          AppendSample(out, f.name + "_sum", m.labels, nullptr, m.sample_sum, m.timestamp_ms);
          AppendSample(out, f.name + "_count", m.labels, nullptr, m.sample_count, m.timestamp_ms);
          break;
        }
        default:
          AppendSample(out, f.name, m.labels, nullptr, m.value, m.timestamp_ms);
      }
    }
  }
  return out;
}

// ---- Parsing ----

namespace {

// The parser's methods return this in an optional, where nullopt means success. They do not know
// the line number; ParseText adds it.
struct ParseError {
  std::string reason;
};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Accepts a token only if all of it is a number. The sign is taken off first because
// std::from_chars refuses a leading '+', and is put back at the end: "-Inf" is read as "Inf" and
// then negated. from_chars itself reads the infinity and NaN words, ignoring case.
std::optional<double> ParseFloat(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::string_view body = s;
  bool negative = false;
  if (body[0] == '+' || body[0] == '-') {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  // from_chars takes a '-' of its own, so without this check "--1" would pass as 1.
  if (body.empty() || body[0] == '+' || body[0] == '-') return std::nullopt;
  double v = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  // This is tested before the range error because from_chars moves ptr past the number even when
  // it is out of range. A token with trailing text, such as "1e999x", is thus refused and not read
  // as infinity.
  if (ptr != body.data() + body.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Beyond the range of binary64: infinity or zero, as other readers take it.
    v = (body.find_first_of("eE") != std::string_view::npos && body.find("e-") != std::string_view::npos)
            ? 0.0
            : HUGE_VAL;
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

// Strips a leading '+', which from_chars would refuse. The whole token must be used up, so "1.5"
// fails at the '.', and a value beyond int64_t fails too, where ParseFloat would still give a
// result.
std::optional<int64_t> ParseInt(std::string_view s) {
  int64_t v = 0;
  std::string_view body = s;
  if (!body.empty() && body[0] == '+') body.remove_prefix(1);
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  if (ec != std::errc() || ptr != body.data() + body.size() || body.empty()) return std::nullopt;
  return v;
}

// A cursor over one line. The views it returns point into that line's text, so they must not
// outlive it.
class LineReader {
 public:
  explicit LineReader(std::string_view s) : s_(s) {}
  void SkipBlanks() {
    while (pos_ < s_.size() && IsBlank(s_[pos_])) ++pos_;
  }
  bool AtEnd() const { return pos_ >= s_.size(); }
  // The '\0' at the end matches none of the characters the parser looks for, so callers can
  // compare without testing AtEnd first. A real zero byte looks the same; AtEnd tells them apart.
  char Peek() const { return AtEnd() ? '\0' : s_[pos_]; }
  // Does not check for the end. Callers move on only after seeing a character here, which keeps
  // pos_ within the range that substr accepts.
  void Next() { ++pos_; }
  std::string_view Token() {  // up to the next blank
    size_t start = pos_;
    while (pos_ < s_.size() && !IsBlank(s_[pos_])) ++pos_;
    return s_.substr(start, pos_ - start);
  }
  // Takes digits in the first place too, so "9m" is read whole and then refused by the name checks
  // of the caller. An empty result means no name character was found.
  std::string_view Name(bool colon) {
    size_t start = pos_;
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (c >= '0' && c <= '9') ||
                (colon && c == ':');
      if (!ok) break;
      ++pos_;
    }
    return s_.substr(start, pos_ - start);
  }
  std::string_view Rest() const { return AtEnd() ? std::string_view() : s_.substr(pos_); }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

// Undoes what AppendEscaped does to help text. A backslash before another character, or at the
// very end, is kept as it stands.
std::string UnescapeHelp(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == '\\' || s[i + 1] == 'n')) {
      out += s[i + 1] == 'n' ? '\n' : '\\';
      ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Builds the key under which a label set is looked up. Sorting makes {a="1",b="2"} and
// {b="2",a="1"} the same metric, and the separator bytes keep {a="bc"} apart from {ab="c"}.
std::string LabelKey(const std::vector<LabelPair>& labels) {
  std::vector<LabelPair> sorted = labels;
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  std::string key;
  for (const auto& l : sorted) {
    key += l.name;
    key += '\x01';
    key += l.value;
    key += '\x02';
  }
  return key;
}

// What the parser must remember about a family beyond the result itself. metric_index maps a
// LabelKey to a position in the family's metrics, which stays right when that vector grows.
struct FamilyState {
  bool has_help = false;
  bool has_type = false;
  bool has_samples = false;
  std::unordered_map<std::string, size_t> metric_index;
  std::unordered_map<std::string, bool> seen_simple;  // counters, gauges, untyped: one sample per label set
};

// Line must be called for each line in input order, and parsing should end at its first error,
// since a failed line may already have added a family or metric. Take moves the families out, so
// it comes last.
class Parser {
 public:
  std::optional<ParseError> Line(std::string_view line) {
    LineReader r(line);
    r.SkipBlanks();
    if (r.AtEnd()) return std::nullopt;
    if (r.Peek() == '#') return Comment(r);
    return Sample(r);
  }

  std::vector<MetricFamily> Take() { return std::move(families_); }

 private:
  // Finds a family or creates it as untyped. families_ and states_ grow together, so one index
  // serves both, and index_ holds that index by name. An index is returned because push_back can
  // invalidate references.
  size_t Family(std::string_view name) {
    auto it = index_.find(std::string(name));
    if (it != index_.end()) return it->second;
    families_.push_back({std::string(name), "", MetricType::kUntyped, {}});
    states_.emplace_back();
    index_.emplace(std::string(name), families_.size() - 1);
    return families_.size() - 1;
  }

  std::optional<ParseError> Comment(LineReader& r) {
    r.Next();
    r.SkipBlanks();
    std::string_view keyword = r.Token();
    if (keyword != "HELP" && keyword != "TYPE") return std::nullopt;  // a plain comment
    r.SkipBlanks();
    std::string_view name = r.Name(true);
    // The name must be followed by a blank or the end of the line; otherwise "m-x" would be taken
    // as the name m.
    if (!IsValidMetricName(name) || (!r.AtEnd() && !IsBlank(r.Peek()))) {
      return ParseError{fmt::format("invalid metric name in comment")};
    }
    // Even a lone HELP or TYPE line creates the family, so it appears in the result without
    // metrics. The references below are taken after this call because it may move the vectors'
    // elements.
    size_t fi = Family(name);
    FamilyState& st = states_[fi];
    if (keyword == "HELP") {
      if (st.has_help) return ParseError{fmt::format("second HELP line for metric name \"{}\"", name)};
      st.has_help = true;
      // Only one blank is dropped; further ones belong to the help text, so "# HELP m  a" gives "
      // a".
      if (!r.AtEnd()) r.Next();  // the one blank after the name
      families_[fi].help = UnescapeHelp(r.Rest());
      return std::nullopt;
    }
    r.SkipBlanks();
    std::string_view type = r.Token();
    r.SkipBlanks();
    if (!r.AtEnd()) return ParseError{fmt::format("unexpected text after the type of \"{}\"", name)};
    if (st.has_type) return ParseError{fmt::format("second TYPE line for metric name \"{}\"", name)};
    // Earlier samples were sorted into families and metrics by the type known then, so a later
    // TYPE line cannot be applied to them. HELP has no such limit.
    if (st.has_samples) return ParseError{fmt::format("TYPE line for metric name \"{}\" after its samples", name)};
    static const std::map<std::string_view, MetricType> kTypes{{"counter", MetricType::kCounter},
                                                               {"gauge", MetricType::kGauge},
                                                               {"summary", MetricType::kSummary},
                                                               {"histogram", MetricType::kHistogram},
                                                               {"untyped", MetricType::kUntyped}};
    auto it = kTypes.find(type);
    if (it == kTypes.end()) return ParseError{fmt::format("unknown metric type \"{}\"", type)};
    st.has_type = true;
    families_[fi].type = it->second;
    return std::nullopt;
  }

  // Expects the reader at '{' and leaves it just after '}'. The closing brace is looked for at the
  // top of each round, which is what admits both {} and a trailing comma, as in {a="1",}.
  std::optional<ParseError> Labels(LineReader& r, std::vector<LabelPair>& labels) {
    r.Next();  // '{'
    for (;;) {
      r.SkipBlanks();
      if (r.Peek() == '}') {
        r.Next();
        return std::nullopt;
      }
      std::string_view name = r.Name(false);
      // IsValidLabelName refuses names that start with "__", so __name__ needs its own exception.
      if (name.empty() || !(IsValidLabelName(name) || name == "__name__")) {
        return ParseError{"invalid label name"};
      }
      for (const auto& l : labels) {
        if (l.name == name) return ParseError{fmt::format("duplicate label name \"{}\"", name)};
      }
      r.SkipBlanks();
      if (r.Peek() != '=') return ParseError{fmt::format("expected '=' after label name \"{}\"", name)};
      r.Next();
      r.SkipBlanks();
      if (r.Peek() != '"') return ParseError{fmt::format("expected '\"' to start the value of label \"{}\"", name)};
      r.Next();
      std::string value;
      // Within the quotes, characters such as ',' and '}' are plain text; only an unescaped '"'
      // ends the value.
      for (;;) {
        if (r.AtEnd()) return ParseError{fmt::format("unterminated value of label \"{}\"", name)};
        char c = r.Peek();
        r.Next();
        if (c == '"') break;
        if (c == '\\') {
          // If the line ends right after the backslash, Peek gives '\0' and the escape is refused
          // before Next could run past the end.
          char e = r.Peek();
          if (e == '\\' || e == '"') {
            value += e;
          } else if (e == 'n') {
            value += '\n';
          } else {
            return ParseError{fmt::format("invalid escape sequence in the value of label \"{}\"", name)};
          }
          r.Next();
          continue;
        }
        value += c;
      }
      labels.push_back({std::string(name), std::move(value)});
      r.SkipBlanks();
      if (r.Peek() == ',') {
        r.Next();
        continue;
      }
      if (r.Peek() != '}') return ParseError{"expected ',' or '}' after a label value"};
    }
  }

  // Finds the family a sample belongs to and the role of its name.
  enum class Role { kValue, kSum, kCount, kBucket };
  // A family with exactly this name wins over a suffix match. Otherwise, after "# TYPE lat
  // histogram", lat_count resolves to lat with the role kCount. A suffix counts only if the base
  // family is already known with a fitting type: x_bucket does not join a summary x, but becomes
  // an untyped family of its own.
  std::pair<size_t, Role> Resolve(std::string_view name) {
    auto it = index_.find(std::string(name));
    if (it != index_.end()) return {it->second, Role::kValue};
    struct Suffix {
      std::string_view text;
      Role role;
    };
    for (Suffix s : {Suffix{"_sum", Role::kSum}, Suffix{"_count", Role::kCount}, Suffix{"_bucket", Role::kBucket}}) {
      if (!name.ends_with(s.text)) continue;
      auto base = index_.find(std::string(name.substr(0, name.size() - s.text.size())));
      if (base == index_.end()) continue;
      MetricType t = families_[base->second].type;
      if (t == MetricType::kHistogram || (t == MetricType::kSummary && s.role != Role::kBucket)) {
        return {base->second, s.role};
      }
    }
    return {Family(name), Role::kValue};
  }

  std::optional<ParseError> Sample(LineReader& r) {
    std::string_view name = r.Name(true);
    if (!IsValidMetricName(name)) return ParseError{"invalid metric name"};
    std::vector<LabelPair> labels;
    r.SkipBlanks();
    if (r.Peek() == '{') {
      if (auto e = Labels(r, labels)) return e;
      r.SkipBlanks();
    } else if (!r.AtEnd() && !IsBlank(r.Peek()) && r.Rest().data() == name.data() + name.size()) {
      return ParseError{"invalid metric name"};
    }
    std::string_view value_text = r.Token();
    if (value_text.empty()) return ParseError{fmt::format("expected a value for metric \"{}\"", name)};
    auto value = ParseFloat(value_text);
    if (!value) return ParseError{fmt::format("expected a float as value, got \"{}\"", value_text)};
    r.SkipBlanks();
    std::optional<int64_t> ts;
    if (!r.AtEnd()) {
      ts = ParseInt(r.Token());
      if (!ts) return ParseError{"expected an integer as timestamp"};
      r.SkipBlanks();
      if (!r.AtEnd()) return ParseError{"unexpected text after the timestamp"};
    }

    // Resolve may add a family and so move the vectors' elements; the references are taken only
    // afterwards.
    auto [fi, role] = Resolve(name);
    MetricFamily& f = families_[fi];
    FamilyState& st = states_[fi];
    st.has_samples = true;

    // Removing this label before LabelKey is built lets the lines of one summary or histogram
    // share a metric: quantile="0.5" and quantile="0.99" with otherwise equal labels get the same
    // key.
    std::optional<std::string> special;  // the quantile or le label, taken out
    const char* special_name = f.type == MetricType::kSummary     ? "quantile"
                               : f.type == MetricType::kHistogram ? "le"
                                                                  : nullptr;
    if (special_name && role != Role::kSum && role != Role::kCount) {
      auto pos = std::find_if(labels.begin(), labels.end(), [&](const auto& l) { return l.name == special_name; });
      if (pos == labels.end()) {
        return ParseError{fmt::format("expected a \"{}\" label for the metric \"{}\"", special_name, name)};
      }
      special = pos->value;
      labels.erase(pos);
    }
    // Reached only if an le label was present; a bare "h 1" has already failed above for lack of
    // it.
    if (f.type == MetricType::kHistogram && role == Role::kValue) {
      return ParseError{fmt::format("histogram sample \"{}\" without _bucket, _sum or _count", name)};
    }

    std::string key = LabelKey(labels);
    // The size before the push is the index the new metric will get. An existing key keeps its old
    // index.
    auto [mi_it, inserted] = st.metric_index.try_emplace(key, f.metrics.size());
    if (inserted) {
      f.metrics.push_back(Metric{});
      f.metrics.back().labels = std::move(labels);
    }
    Metric& m = f.metrics[mi_it->second];
    m.timestamp_ms = ts;

    switch (role) {
      case Role::kSum:
        m.sample_sum = *value;
        return std::nullopt;
      case Role::kCount:
        m.sample_count = *value;
        return std::nullopt;
      case Role::kBucket: {
        // special is set here: Resolve gives kBucket only for histograms, and for those the le
        // label was required above.
        auto ub = ParseFloat(*special);
        if (!ub) return ParseError{fmt::format("expected a float as \"le\" label, got \"{}\"", *special)};
        m.buckets.push_back({*ub, *value});
        return std::nullopt;
      }
      case Role::kValue:
        break;
    }
    if (f.type == MetricType::kSummary) {
      auto q = ParseFloat(*special);
      if (!q) return ParseError{fmt::format("expected a float as \"quantile\" label, got \"{}\"", *special)};
      m.quantiles.push_back({*q, *value});
      return std::nullopt;
    }
    // Only counters, gauges and untyped metrics get this far. They have one line per label set, so
    // an existing key means a repeat, even if its labels come in another order.
    if (!inserted) return ParseError{fmt::format("second sample for the same metric \"{}\"", name)};
    m.value = *value;
    return std::nullopt;
  }

  std::vector<MetricFamily> families_;
  std::vector<FamilyState> states_;
  std::unordered_map<std::string, size_t> index_;
};

}  // namespace

// Lines are counted from 1, blank ones included. A last line without a newline is parsed too, a
// '\r' before the newline is dropped, and empty input gives an empty list. On an error the
// families read so far are not returned.
Result<std::vector<MetricFamily>> ParseText(std::string_view text) {
  Parser p;
  size_t line_no = 0;
  size_t start = 0;
  while (start < text.size()) {
    ++line_no;
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto err = p.Line(line)) {
      return Failure(Errorf("text format parsing error in line {}: {}", line_no, err->reason));
    }
    start = end + 1;
  }
  return p.Take();
}

}  // namespace vivodareze::prom
