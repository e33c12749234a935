#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

// A name an expression may use and the number it reads at each evaluation.
// The caller keeps the number alive for as long as the compiled expression.
struct ExpressionBinding {
    std::string name;
    const double* value = nullptr;
};

// An arithmetic expression compiled once and evaluated on demand.
//
// Grammar, loosest binding first:
//   list   = expr {"," expr}                      value of the last expr
//   expr   = term {("+" | "-") term}
//   term   = factor {("*" | "/" | "%") factor}    "%" is the C fmod
//   factor = power {"^" power}                    left to right: 2^3^2 is 64
//   power  = {"+" | "-"} base                     signs bind tighter: -2^2 is 4
//   base   = number | bound name | "(" list ")"
//          | f0 ["(" ")"] | f1 power | fN "(" expr {"," expr} ")"
// Bound names shadow the functions. Calls whose arguments are all constant
// are folded when compiling; every function here is pure.
//
// Compiled to a flat postfix program, so that neither evaluating nor
// destroying a long chain such as 1+1+...+1 recurses; the parser bounds
// the nesting of parentheses and calls.
class ArithmeticExpression {
public:
    // Deeper nesting of parentheses and calls does not compile.
    static constexpr int MAX_NESTING = 128;

    // Null when the text is not an expression (syntax errors, unknown
    // names, wrong argument counts, nesting past the bound, empty text).
    static std::unique_ptr<ArithmeticExpression> Compile(std::string_view text,
                                                         const std::vector<ExpressionBinding>& bindings);

    ~ArithmeticExpression();
    ArithmeticExpression(const ArithmeticExpression&) = delete;
    ArithmeticExpression& operator=(const ArithmeticExpression&) = delete;

    // Reads the bound numbers as they are now. Safe from several threads
    // at once as long as the bound numbers are not written meanwhile.
    double evaluate() const noexcept;

    // True when compiling folded the whole expression to one number.
    bool isConstant() const noexcept;

    struct Instruction;

private:
    ArithmeticExpression();
    friend class ExpressionParser;

    std::vector<Instruction> m_program;
    size_t m_maxStack = 0;
};

// "%lf" with trailing zeros trimmed: 2.5 gives "2.5", 3 gives "3", 0 gives
// "0". Numbers of any size are written whole.
std::string FormatExpressionNumber(double value);
