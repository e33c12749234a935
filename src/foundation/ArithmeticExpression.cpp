/*
 * Compiles a formula into postfix instructions and runs them on a small stack of doubles. The
 * parser emits code while it descends the grammar, replaces calls on constants by their results,
 * and records the deepest stack the code needs. Evaluation relies on that record to size its stack
 * and does no bounds checks of its own. Variables are kept as pointers and read at each
 * evaluation, so a changed value shows without compiling again, and the bound doubles must outlive
 * the expression.
 */
#include "ArithmeticExpression.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale.h>

namespace {

using Function = double (*)(const double* args);

// Float-to-int conversions of out-of-range values are undefined; the colour
// functions see user numbers, so they saturate instead (NaN reads as 0).
int saturatingInt(double v) noexcept {
    if (std::isnan(v)) {
        return 0;
    }
    // INT_MAX and INT_MIN are exact as doubles, so whatever passes both tests fits an int once
    // truncated.
    if (v >= (double)INT_MAX) {
        return INT_MAX;
    }
    if (v <= (double)INT_MIN) {
        return INT_MIN;
    }
    return (int)v;
}

// Fractions are dropped first: 4.7 gives 4! = 24. Negative input and NaN give NaN.
double factorial(double a) noexcept {
    if (std::isnan(a) || a < 0) {
        return NAN;
    }
    const double n = std::floor(a);
    if (n > 170) { // 171! is past the largest double
        return INFINITY;
    }
    double result = 1;
    for (double i = 2; i <= n; ++i) {
        result *= i;
    }
    return result;
}

// Multiplies up instead of dividing factorials, which would overflow early. For n = 5, r = 3: r
// becomes 2, then 1 * 4 / 1 = 4 and 4 * 5 / 2 = 10. The range is checked before the fractions are
// dropped, and r above n gives NaN, not 0.
double combinations(double n, double r) noexcept {
    if (std::isnan(n) || std::isnan(r) || n < 0 || r < 0 || n < r) {
        return NAN;
    }
    n = std::trunc(n);
    r = std::trunc(r);
    // Picking r items equals leaving out n - r. The smaller of the two shortens the loop and keeps
    // every factor (n - r + i) / i above 1, which the early end at infinity depends on.
    r = std::min(r, n - r);
    double result = 1;
    // Each step multiplies by more than 1, so a huge r overflows to
    // infinity long before the loop could run long.
    for (double i = 1; i <= r && !std::isinf(result); ++i) {
        result = result * (n - r + i) / i;
    }
    return result;
}

double fnAdd(const double* a) {
    return a[0] + a[1];
}
double fnSub(const double* a) {
    return a[0] - a[1];
}
double fnMul(const double* a) {
    return a[0] * a[1];
}
double fnDiv(const double* a) {
    return a[0] / a[1];
}
// The result takes the sign of the dividend: -7 % 3 is -1. A zero divisor gives NaN.
double fnMod(const double* a) {
    return std::fmod(a[0], a[1]);
}
double fnPow(const double* a) {
    return std::pow(a[0], a[1]);
}
double fnNeg(const double* a) {
    return -a[0];
}
// Both sides have been evaluated by now; only the right one is kept, so "1, 2" is 2.
double fnComma(const double* a) {
    return a[1];
}

double fnAbs(const double* a) {
    return std::fabs(a[0]);
}
double fnAcos(const double* a) {
    return std::acos(a[0]);
}
double fnAsin(const double* a) {
    return std::asin(a[0]);
}
double fnAtan(const double* a) {
    return std::atan(a[0]);
}
double fnAtan2(const double* a) {
    return std::atan2(a[0], a[1]);
}
double fnCeil(const double* a) {
    return std::ceil(a[0]);
}
double fnCos(const double* a) {
    return std::cos(a[0]);
}
double fnCosh(const double* a) {
    return std::cosh(a[0]);
}
double fnE(const double*) {
    return M_E;
}
double fnExp(const double* a) {
    return std::exp(a[0]);
}
double fnFac(const double* a) {
    return factorial(a[0]);
}
double fnFloor(const double* a) {
    return std::floor(a[0]);
}
double fnLn(const double* a) {
    return std::log(a[0]);
}
double fnLog10(const double* a) {
    return std::log10(a[0]);
}
double fnNcr(const double* a) {
    return combinations(a[0], a[1]);
}
// Ordered picks are the unordered ones times the orders of each: for 5 and 2, 10 * 2 = 20.
double fnNpr(const double* a) {
    return combinations(a[0], a[1]) * factorial(a[1]);
}
double fnPi(const double*) {
    return M_PI;
}
double fnSin(const double* a) {
    return std::sin(a[0]);
}
double fnSinh(const double* a) {
    return std::sinh(a[0]);
}
double fnSqrt(const double* a) {
    return std::sqrt(a[0]);
}
double fnTan(const double* a) {
    return std::tan(a[0]);
}
double fnTanh(const double* a) {
    return std::tanh(a[0]);
}

// Packs red, green and blue as 0xRRGGBB: (255, 128, 0) gives 16711680 + 32768 = 16744448. The sum
// is done in doubles, so saturated parts cannot overflow an int. Parts are not limited to 255; a
// larger one carries into the next colour.
double fnRgb(const double* a) {
    return (double)saturatingInt(a[0]) * 65536.0 + (double)saturatingInt(a[1]) * 256.0 + (double)saturatingInt(a[2]);
}

// h, s and v from 0 to 1.
double fnHsv(const double* a) {
    const double h = a[0], s = a[1], v = a[2];
    const double V = saturatingInt(v * 255);
    if (s == 0) {
        return V * 65793; // grey: V in all three bytes
    }
    // The hue circle has six sectors; f is the position within one. For h = 0.5, s = v = 1: x = 3,
    // sector 3, f = 0, p = 0, q = 255, hence r = 0 and g = b = 255, cyan.
    const double x = h * 6;
    const double sector = std::floor(x);
    const double f = x - sector;
    const double p = saturatingInt((1 - s) * v * 255);
    const double q = saturatingInt((1 - s * f) * v * 255);
    const double t = saturatingInt((1 - s * (1 - f)) * v * 255);
    double r, g, b;
    if (sector == 0) {
        r = V, g = t, b = p;
    } else if (sector == 1) {
        r = q, g = V, b = p;
    } else if (sector == 2) {
        r = p, g = V, b = t;
    } else if (sector == 3) {
        r = p, g = q, b = V;
    } else if (sector == 4) {
        r = t, g = p, b = V;
    } else {
        r = V, g = p, b = q;
    }
    return r * 65536 + g * 256 + b;
}

// A condition closer to zero than 0.0001 counts as false, which absorbs rounding errors; NaN
// counts as true. Both branches are already evaluated, so this only selects.
double fnIf(const double* a) {
    return std::fabs(a[0]) < 0.0001 ? a[2] : a[1];
}

// The arity is how many values a call takes off the stack. emitCall folds through an array of
// three, so a function with more arguments needs that array enlarged.
struct BuiltIn {
    const char* name;
    int arity;
    Function function;
};

constexpr BuiltIn BUILT_INS[] = {
    { "abs", 1, fnAbs },     { "acos", 1, fnAcos }, { "asin", 1, fnAsin }, { "atan", 1, fnAtan },
    { "atan2", 2, fnAtan2 }, { "ceil", 1, fnCeil }, { "cos", 1, fnCos },   { "cosh", 1, fnCosh },
    { "e", 0, fnE },         { "exp", 1, fnExp },   { "fac", 1, fnFac },   { "floor", 1, fnFloor },
    { "hsv", 3, fnHsv },     { "if", 3, fnIf },     { "ln", 1, fnLn },     { "log", 1, fnLog10 },
    { "log10", 1, fnLog10 }, { "ncr", 2, fnNcr },   { "npr", 2, fnNpr },   { "pi", 0, fnPi },
    { "pow", 2, fnPow },     { "rgb", 3, fnRgb },   { "sin", 1, fnSin },   { "sinh", 1, fnSinh },
    { "sqrt", 1, fnSqrt },   { "tan", 1, fnTan },   { "tanh", 1, fnTanh },
};

// Matches case-sensitively. Only the parser searches here; the program stores the function
// pointer.
const BuiltIn* findBuiltIn(std::string_view name) {
    for (const auto& b : BUILT_INS) {
        if (name == b.name) {
            return &b;
        }
    }
    return nullptr;
}

// Numbers are read the same way whatever locale the process runs in.
double parseOutOfRange(const std::string& digits) {
    // Created on first use and kept for the life of the process. Should that fail, the number
    // reads as infinity.
    static locale_t c = newlocale(LC_ALL_MASK, "C", (locale_t)0);
    return c ? strtod_l(digits.c_str(), nullptr, c) : INFINITY;
}

} // namespace

// One step of the program. Constant uses only constant, Variable only variable, and Call uses
// arity and function.
struct ArithmeticExpression::Instruction {
    enum Kind : unsigned char { Constant, Variable, Call } kind;
    unsigned char arity = 0;
    double constant = 0;
    const double* variable = nullptr;
    Function function = nullptr;
};

// Recursive descent over the grammar in the header, emitting postfix code.
class ExpressionParser {
public:
    ExpressionParser(std::string_view text, const std::vector<ExpressionBinding>& bindings, ArithmeticExpression& out) :
        m_text(text),
        m_bindings(bindings),
        m_out(out) {}

    // Succeeds only if the whole text is used up: "1 2" fails at the 2. After a failure the output
    // holds partial code and must be discarded.
    bool parse() {
        skipSpace();
        if (!list()) {
            return false;
        }
        skipSpace();
        return m_pos == m_text.size();
    }

private:
    using Instruction = ArithmeticExpression::Instruction;

    void skipSpace() {
        // The cast matters: isspace is undefined for negative char values, which bytes above 127
        // can be.
        while (m_pos < m_text.size() && std::isspace((unsigned char)m_text[m_pos])) {
            ++m_pos;
        }
    }

    // The next significant character, or 0 at the end.
    char peek() {
        skipSpace();
        return m_pos < m_text.size() ? m_text[m_pos] : '\0';
    }

    bool accept(char c) {
        if (peek() == c) {
            ++m_pos;
            return true;
        }
        return false;
    }

    // Tracks at compile time what the stack will do; pushed is the net change. For variables in "a
    // + b * c" the depth goes 1, 2, 3, 2, 1, so the maximum is 3.
    void push(const Instruction& instruction, int pushed) {
        m_out.m_program.push_back(instruction);
        m_depth += pushed;
        m_out.m_maxStack = std::max(m_out.m_maxStack, (size_t)m_depth);
    }

    void emitConstant(double value) {
        Instruction i{ Instruction::Constant };
        i.constant = value;
        push(i, 1);
    }

    // A call whose arguments were all constants becomes their result: each
    // constant pushes exactly one value, so the last arity instructions
    // are then precisely the call's arguments.
    void emitCall(Function function, int arity) {
        auto& program = m_out.m_program;
        // The size test keeps the iterators inside the program. With arity 0 the range is empty
        // and all_of is true, so "pi" always becomes a constant. In "x + 1 + 2" nothing folds,
        // because the second addition finds a call before the 2.
        const bool constant = (size_t)arity <= program.size() &&
                              std::all_of(program.end() - arity, program.end(),
                                          [](const Instruction& i) { return i.kind == Instruction::Constant; });
        if (constant) {
            double args[3] = {};
            for (int a = 0; a < arity; ++a) {
                args[a] = program[program.size() - arity + a].constant;
            }
            program.resize(program.size() - arity);
            m_depth -= arity;
            emitConstant(function(args));
            return;
        }
        Instruction i{ Instruction::Call };
        i.arity = (unsigned char)arity;
        i.function = function;
        push(i, 1 - arity);
    }

    // The comma operator binds loosest. Function arguments are parsed with expr instead, so there
    // a comma separates them.
    bool list() {
        if (!expr()) {
            return false;
        }
        while (accept(',')) {
            if (!expr()) {
                return false;
            }
            emitCall(fnComma, 2);
        }
        return true;
    }

    // Looping, not recursing on the right side, groups from the left: 10 - 4 - 3 is 3.
    bool expr() {
        if (!term()) {
            return false;
        }
        while (true) {
            const char c = peek();
            if (c != '+' && c != '-') {
                return true;
            }
            ++m_pos;
            if (!term()) {
                return false;
            }
            emitCall(c == '+' ? fnAdd : fnSub, 2);
        }
    }

    bool term() {
        if (!factor()) {
            return false;
        }
        while (true) {
            const char c = peek();
            if (c != '*' && c != '/' && c != '%') {
                return true;
            }
            ++m_pos;
            if (!factor()) {
                return false;
            }
            emitCall(c == '*' ? fnMul : c == '/' ? fnDiv : fnMod, 2);
        }
    }

    // Powers also group from the left: 2^3^2 is 8^2 = 64. Signs bind tighter than ^, so -2^2 is 4.
    bool factor() {
        if (!power()) {
            return false;
        }
        while (accept('^')) {
            if (!power()) {
                return false;
            }
            emitCall(fnPow, 2);
        }
        return true;
    }

    // Signs are gathered in a loop, so a long run of them uses no recursion; each minus flips the
    // result, and "--3" is 3.
    bool power() {
        bool negative = false;
        while (true) {
            const char c = peek();
            if (c != '-' && c != '+') {
                break;
            }
            negative ^= (c == '-');
            ++m_pos;
        }
        if (!base()) {
            return false;
        }
        if (negative) {
            emitCall(fnNeg, 1);
        }
        return true;
    }

    // Every recursion of the grammar, through parentheses or function arguments, passes here, so
    // this one counter bounds the call stack whatever the text.
    bool base() {
        if (++m_nesting > ArithmeticExpression::MAX_NESTING) {
            return false;
        }
        const bool ok = baseWithinBound();
        --m_nesting;
        return ok;
    }

    bool baseWithinBound() {
        const char c = peek();
        if (std::isdigit((unsigned char)c) || c == '.') {
            return number();
        }
        if (std::isalpha((unsigned char)c) || c == '_') {
            return name();
        }
        if (accept('(')) {
            return list() && accept(')');
        }
        return false;
    }

    // from_chars ignores the locale and accepts exponents, as in "1e3". A lone "." is refused.
    bool number() {
        const char* begin = m_text.data() + m_pos;
        const char* end = m_text.data() + m_text.size();
        double value = 0;
        auto [ptr, ec] = std::from_chars(begin, end, value, std::chars_format::general);
        if (ec == std::errc::result_out_of_range) {
            value = parseOutOfRange(std::string(begin, ptr)); // infinity or a tiny number
        } else if (ec != std::errc()) {
            return false;
        }
        m_pos += ptr - begin;
        emitConstant(value);
        return true;
    }

    bool name() {
        const size_t start = m_pos;
        while (m_pos < m_text.size() && (std::isalnum((unsigned char)m_text[m_pos]) || m_text[m_pos] == '_')) {
            ++m_pos;
        }
        const std::string_view word = m_text.substr(start, m_pos - start);
        // Bindings come before built-ins, so a variable named "e" hides the constant. A binding
        // without a value pointer is passed over.
        for (const auto& b : m_bindings) {
            if (b.value && word == b.name) {
                Instruction i{ Instruction::Variable };
                i.variable = b.value;
                push(i, 1);
                return true;
            }
        }
        const BuiltIn* f = findBuiltIn(word);
        if (!f) {
            return false;
        }
        // "pi" and "pi()" are both accepted.
        if (f->arity == 0) {
            if (accept('(') && !accept(')')) {
                return false;
            }
        } else if (f->arity == 1) {
            // One argument needs no parentheses, but only a signed base is taken: "sin x ^ 2" is
            // the square of sin x, and "abs -3" is 3.
            if (!power()) {
                return false;
            }
        } else {
            if (!accept('(')) {
                return false;
            }
            // Arguments are pushed left to right, so the first ends up as args[0]. Too few or too
            // many fail.
            for (int a = 0; a < f->arity; ++a) {
                if ((a > 0 && !accept(',')) || !expr()) {
                    return false;
                }
            }
            if (!accept(')')) {
                return false;
            }
        }
        emitCall(f->function, f->arity);
        return true;
    }

    std::string_view m_text;
    const std::vector<ExpressionBinding>& m_bindings;
    ArithmeticExpression& m_out;
    size_t m_pos = 0;
    int m_depth = 0;   // values on the evaluation stack after the code so far
    int m_nesting = 0; // bases being parsed, one inside another
};

// Defined here, where Instruction is complete, as destroying m_program requires.
ArithmeticExpression::ArithmeticExpression() = default;
ArithmeticExpression::~ArithmeticExpression() = default;

// Returns null for a syntax error, an unknown name or too deep nesting, without saying which.
std::unique_ptr<ArithmeticExpression> ArithmeticExpression::Compile(std::string_view text,
                                                                    const std::vector<ExpressionBinding>& bindings) {
    std::unique_ptr<ArithmeticExpression> e(new ArithmeticExpression());
    ExpressionParser parser(text, bindings, *e);
    if (!parser.parse()) {
        return nullptr;
    }
    e->m_program.shrink_to_fit();
    return e;
}

// True only when everything folded into one value; "x, 5" is not constant though its result never
// changes.
bool ArithmeticExpression::isConstant() const noexcept {
    return m_program.size() == 1 && m_program[0].kind == Instruction::Constant;
}

double ArithmeticExpression::evaluate() const noexcept {
    if (isConstant()) {
        return m_program[0].constant;
    }
    constexpr size_t LOCAL = 32;
    double local[LOCAL];
    std::unique_ptr<double[]> heap;
    double* stack = local;
    if (m_maxStack > LOCAL) {
        // A throwing new would end the process, as this function is noexcept; a failed allocation
        // yields NaN instead.
        heap.reset(new (std::nothrow) double[m_maxStack]);
        if (!heap) {
            return NAN;
        }
        stack = heap.get();
    }
    size_t top = 0;
    for (const Instruction& i : m_program) {
        switch (i.kind) {
        case Instruction::Constant:
            stack[top++] = i.constant;
            break;
        case Instruction::Variable:
            stack[top++] = *i.variable;
            break;
        case Instruction::Call:
            // Moves top back to the first argument, which is also where the result goes. For 2 - 3
            // the stack holds 2, 3; top drops to 0, -1 replaces the 2, and top becomes 1.
            top -= i.arity;
            stack[top] = i.function(stack + top);
            ++top;
            break;
        }
    }
    // The parser leaves one value on the stack; an empty program has none.
    return top > 0 ? stack[top - 1] : NAN;
}

// Prints six decimals, then strips what is not needed: 2.5 goes from "2.500000" to "2.5".
std::string FormatExpressionNumber(double value) {
    char small[32];
    int length = std::snprintf(small, sizeof(small), "%lf", value);
    std::string text;
    if (length < 0) {
        return "0";
    }
    if ((size_t)length < sizeof(small)) {
        text.assign(small, length);
    } else {
        // snprintf returned the full length without the terminator; large values such as 1e300
        // need hundreds of digits. The extra byte holds the terminator and is cut off afterwards.
        text.resize(length + 1);
        std::snprintf(text.data(), text.size(), "%lf", value);
        text.resize(length);
    }
    while (!text.empty()) {
        const char c = text.back();
        if (c == '0') {
            text.pop_back();
            continue;
        }
        // The decimal point follows the process locale and may be a comma. Stopping right after it
        // protects the zeros before it: "100.000000" becomes "100", not "1".
        if (c == '.' || c == ',') {
            text.pop_back();
        }
        break;
    }
    return text.empty() ? "0" : text;
}
