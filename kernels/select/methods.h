// Every sampling method in one record: its parameter rule and message, the row statistics
// its attempts compute, how a refused window grows, and the texts of its failures. The CPU
// references, the single-row launchers, the batched engine and the Python bodies all read
// it, so that none of them states a method's rule again.
#pragma once

#include "kernels/select/temperature_check.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace tarnwick {

// The methods. The first seven draw from a refusable window, single-row and batched.
enum class Method : int { kTopP, kMinP, kEta, kTypical, kTopA, kNSigma, kTailFree, kTopK, kXtc, kMirostat };

// The one-parameter methods as X(name, enumerator): the lists that generate their
// launchers, batched entries and Python bodies. Top-p has its own single-row launcher.
#define TW_WINDOWED_METHODS(X) X(minp, kMinP) X(eta, kEta) X(typical, kTypical) X(topa, kTopA) \
  X(nsigma, kNSigma) X(tfs, kTailFree)
#define TW_ONE_PARAM_METHODS(X) X(topp, kTopP) TW_WINDOWED_METHODS(X)

// Row statistics an attempt computes beside its selection: none, the total mass T, or T
// with the moments (S, s1, s2).
enum class Stats { kNone, kTotal, kMoments };

// How the window grows after a refusal: from the masses (top-p), from the method's weight
// threshold and the mass left outside the window, or eightfold.
enum class Growth { kMass, kThreshold, kEightfold, kNone };

// Texts of an attempt loop: launch labels, then what the wait, the token read and a row
// whose whole window was refused raise, then the texts of the growth's reads. Single-row
// and batched loops fill the fields they use.
struct AttemptTexts {
  const char* selection;
  const char* mass;
  const char* fused;
  const char* tail;
  const char* wait;
  const char* readback;
  const char* uncovered;
  const char* mass_wait;
  const char* total_readback;
  const char* mass_readback;
  const char* upload;
};

struct MethodRecord {
  Method method;
  const char* name;             // as in the Python names: sample_<name>, sample_<name>_batched
  const char* param_message;    // the one-parameter methods' refusal
  bool unit;                    // parameter in (0, 1]; otherwise > 0
  Stats stats;
  Growth growth;
  const char* staged_label;     // "sample <name> kernel"
  const char* batched_label;    // "sample <name> batched kernel"
  AttemptTexts texts;           // the single-row windowed attempt loop
};

// Single-row top-p and the decode step share one attempt loop and its texts.
inline constexpr AttemptTexts kToppTexts{"sample round launch", nullptr, "sample emit+finish launch",
                                         "sample tail launch", "sample kernel failed: ",
                                         "sample result readback failed", "sample nucleus not covered", nullptr,
                                         "sample mass readback failed", nullptr, nullptr};
inline constexpr AttemptTexts kDecodeStepTexts{"decode step round launch", nullptr, "decode step finish launch",
                                               "decode step tail launch", "decode step kernel failed: ",
                                               "decode step readback failed", "decode step nucleus not covered",
                                               nullptr, "sample mass readback failed", nullptr, nullptr};

// `rule` is UNIT, POSITIVE or NON_NEGATIVE; `launch` names the launch labels, `text` the
// failure texts, `total` the word of the total's readback text.
#define TW_RULE_UNIT " must be in (0, 1]"
#define TW_RULE_POSITIVE " must be > 0"
#define TW_RULE_NON_NEGATIVE " must be >= 0"
#define TW_IN_UNIT_UNIT true
#define TW_IN_UNIT_POSITIVE false
#define TW_IN_UNIT_NON_NEGATIVE false
#define TW_METHOD_RECORD(method, name, param, rule, stats, growth, launch, text, total)                        \
  MethodRecord {                                                                                              \
    Method::method, name, param TW_RULE_##rule, TW_IN_UNIT_##rule,                                            \
        Stats::stats, Growth::growth, "sample " name " kernel",                                               \
        "sample " name " batched kernel",                                                              \
        AttemptTexts {                                                                                 \
      launch " selection launch", launch " mass launch", nullptr, launch " tail launch",               \
          text " kernel failed: ", text " readback failed", text " nucleus not covered",               \
          text " mass failed: ", text " " total " readback failed", text " mass readback failed", nullptr \
    }                                                                                                  \
  }

inline constexpr MethodRecord kMethods[] = {
    MethodRecord{Method::kTopP, "topp", "p" TW_RULE_UNIT, true, Stats::kTotal, Growth::kMass,
                 "sample topp kernel", "sample topp batched kernel", kToppTexts},
    TW_METHOD_RECORD(kMinP, "minp", "min_p", UNIT, kNone, kThreshold, "minp", "min-p", "total"),
    TW_METHOD_RECORD(kEta, "eta", "eta", UNIT, kMoments, kThreshold, "eta", "eta", "mass"),
    TW_METHOD_RECORD(kTypical, "typical", "typical", UNIT, kMoments, kEightfold, "typical", "typical", "mass"),
    TW_METHOD_RECORD(kTopA, "topa", "top_a", UNIT, kTotal, kThreshold, "top-a", "top-a", "total"),
    TW_METHOD_RECORD(kNSigma, "nsigma", "nsigma", POSITIVE, kMoments, kThreshold, "nsigma", "nsigma", "mass"),
    TW_METHOD_RECORD(kTailFree, "tfs", "z", UNIT, kNone, kEightfold, "tfs", "tfs", "mass"),
    MethodRecord{Method::kTopK, "topk", "k must be >= 1", false, Stats::kNone, Growth::kNone, "sample topk kernel",
                 "sample topk batched kernel",
                 AttemptTexts{"sample topk round launch", nullptr, nullptr, "sample topk tail launch",
                              "sample topk kernel failed: ", "sample topk readback failed",
                              "sample topk produced no token", nullptr, nullptr, nullptr, nullptr}},
    TW_METHOD_RECORD(kXtc, "xtc", "top_n", NON_NEGATIVE, kNone, kNone, "xtc", "xtc", "mass"),
    TW_METHOD_RECORD(kMirostat, "mirostat", "tau", POSITIVE, kTotal, kThreshold, "mirostat", "mirostat", "total"),
};

#undef TW_METHOD_RECORD
#undef TW_IN_UNIT_NON_NEGATIVE
#undef TW_IN_UNIT_POSITIVE
#undef TW_IN_UNIT_UNIT
#undef TW_RULE_NON_NEGATIVE
#undef TW_RULE_POSITIVE
#undef TW_RULE_UNIT

constexpr bool records_in_method_order() {
  for (int i = 0; i < static_cast<int>(sizeof kMethods / sizeof kMethods[0]); ++i) {
    if (static_cast<int>(kMethods[i].method) != i) return false;
  }
  return true;
}
static_assert(records_in_method_order(), "kMethods is indexed by Method");

constexpr const MethodRecord& method_record(Method m) { return kMethods[static_cast<int>(m)]; }

// The batched engine's texts, one set for every method and one for the decode step.
#define TW_BATCH_TEXTS(prefix, what, token)                                                                \
  AttemptTexts {                                                                                          \
    prefix " selection launch", prefix " mass launch", prefix " emit+finish launch", prefix " tail launch", \
        "batch " what " failed: ", "batch " token " readback failed", "batch " what " nucleus not covered", \
        "batch mass failed: ", prefix " total readback failed", prefix " cum readback failed",              \
        prefix " args upload failed: "                                                                    \
  }
inline constexpr AttemptTexts kBatchTexts = TW_BATCH_TEXTS("batch", "sampling", "token");
inline constexpr AttemptTexts kBatchDecodeTexts = TW_BATCH_TEXTS("batch decode", "decode", "decode");
#undef TW_BATCH_TEXTS

// ---- parameter rules: the float overloads check what the samplers receive, the double ones
// what a Python body is given (each refuses a NaN).

template <typename F>
void require_unit(F x, const char* message) {
  if (!(x > F(0) && x <= F(1))) throw std::invalid_argument(message);
}

template <typename F>
void require_positive(F x, const char* message) {
  if (!(x > F(0))) throw std::invalid_argument(message);
}

template <typename F>
void check_param(Method m, F x) {
  const MethodRecord& r = method_record(m);
  if (r.unit) {
    require_unit(x, r.param_message);
  } else {
    require_positive(x, r.param_message);
  }
}

inline void check_topk(int k) {
  if (k < 1) throw std::invalid_argument(method_record(Method::kTopK).param_message);
}

template <typename F>
void check_xtc(int top_n, F probability) {
  if (top_n < 0) throw std::invalid_argument(method_record(Method::kXtc).param_message);
  if (!(probability >= F(0) && probability <= F(1))) throw std::invalid_argument("probability must be in [0, 1]");
}

// Mirostat's rates; mu is checked on its own (check_mu), once per row in a batch.
template <typename F>
void check_mirostat(F tau, F eta) {
  check_param(Method::kMirostat, tau);
  require_positive(eta, "eta must be > 0");
}

template <typename F>
void check_mu(F mu) {
  if (!(std::fabs(mu) <= std::numeric_limits<F>::max())) throw std::invalid_argument("mu must be finite");
}

template <typename F>
void check_penalty(F penalty) {
  require_positive(penalty, "penalty must be > 0");
}

// ---- window growth after a refusal

// A method that grows from its threshold but computes no statistics in its attempts needs
// one extra pass for the row's total at its first refusal.
inline bool totals_only_for_growth(Method m) {
  return method_record(m).growth == Growth::kThreshold && method_record(m).stats == Stats::kNone;
}

// First window of a row: min(n, 1024).
inline int first_window(int n) { return n < 1024 ? n : 1024; }

// ceil(x) + add as a window count; a value that is not finite or beyond 2^62 saturates,
// which makes the next window the whole row (never an undefined conversion).
inline long long window_count(double x, long long add) {
  const double c = std::ceil(x);
  // 2^62 leaves room for the additions below and is far beyond any row.
  if (!(c < 4611686018427387904.0) || !(c > -4611686018427387904.0)) return LLONG_MAX;
  return static_cast<long long>(c) + add;
}

// Window after a refusal: at least 8w and at least v tokens; n when that reaches n, else
// the smallest power of two not below it.
inline int widen_window(int w, int n, long long v) {
  long long next = 8ll * w;
  if (v > next) next = v;
  if (next >= n) return n;
  long long p2 = 1;
  while (p2 < next) p2 <<= 1;
  return p2 < n ? static_cast<int>(p2) : n;
}

// A refused row's statistics as the host reads them: total mass T, mass W of the refused
// window, and (as the method needs them) S, s1, s2.
struct RefusedRow {
  double total;
  double window_mass;
  double s = 0.0;
  double s1 = 0.0;
  double s2 = 0.0;
};

// Tokens the method's kept set needs after window w of a row of n was refused (0 when the
// method only grows eightfold); widen_window turns it into the next window.
inline long long needed_window(Method m, double param, int w, int n, const RefusedRow& row) {
  const double T = row.total;
  const double W = row.window_mass;
  const MethodRecord& rec = method_record(m);
  if (rec.growth == Growth::kMass) {
    const double need = T * param;
    return window_count((W > 0.0 && need > W) ? ((param * w) * T) / W : need, 1);
  }
  if (rec.growth != Growth::kThreshold) return 0;
  double thr = 0.0;
  switch (m) {
    case Method::kMinP: thr = param; break;
    case Method::kTopA: thr = param / T; break;
    case Method::kEta: {
      const double h = std::log(T) - row.s / T;
      thr = param * std::fmin(1.0, std::exp(-h)) * T;
      break;
    }
    case Method::kNSigma: {
      const double mean = row.s1 / n;
      const double sigma = std::sqrt(std::fmax(row.s2 / n - mean * mean, 0.0));
      thr = std::exp(mean - param * sigma);
      break;
    }
    case Method::kMirostat: thr = std::exp2(-param) * T; break;
    default: break;
  }
  const long long grown = static_cast<long long>(w) + 1;
  // A threshold that underflows to 0 (or a NaN total) makes the estimate infinite or NaN:
  // window_count saturates it, so the next window is the whole row. Mirostat's threshold
  // of 0 (mu beyond the exponent range) asks for one token more instead.
  const bool usable = m != Method::kMirostat || thr > 0.0;
  return (T > 0.0 && T - W > 0.0 && usable) ? window_count((T - W) / thr, grown) : grown;
}

}  // namespace tarnwick
