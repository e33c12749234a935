#include "ExpressionProcessor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "ArithmeticExpression.h"
#include "support/TestSupport.h"

namespace {

using Variable = ExpressionProcessor::ExpressionVariable;

std::shared_ptr<Variable> makeVariable(const std::string& name, const std::string& value) {
    auto v = std::make_shared<Variable>(name);
    v->setValue(value);
    return v;
}

// The value of an expression with x and y bound, or NaN marked by ok=false
// when it does not compile.
struct Evaluated {
    bool ok;
    double value;
};

Evaluated evaluateWith(const std::string& text, double x = 3.25, double y = -1.5) {
    const std::vector<ExpressionBinding> bindings = { { "x", &x }, { "y", &y } };
    auto e = ArithmeticExpression::Compile(text, bindings);
    return e ? Evaluated{ true, e->evaluate() } : Evaluated{ false, NAN };
}

} // namespace

TEST(ExpressionTemplates, StepsProduceTheirTexts) {
    struct Case {
        const char* text;
        const char* expected;
    } cases[] = {
        { "=rgb(255,128,0)", "16744448" },
        { "=hsv(0,1,1)", "16711680" },
        { "=hsv(0.5,1,1)", "65535" },
        { "=hsv(0.3,0,0.5)", "8355711" }, // 127 in each byte
        { "=hsv(0.99,1,1)", "16711695" }, // last sector: red, then the falling blue
        { "=if(0,1,2)", "2" },
        { "=if(0.00009,1,2)", "2" },
        { "=if(0.5,1,2)", "1" },
        { "=1/3", "0.333333" },
        { "=2.5", "2.5" },
        { "=3", "3" },
        { "=100", "100" },
        { "=0", "0" },
        { "=", "=" },
        { "==", "==" },
        { "a%%b", "a%%b" },
        { "a==b", "a==b" },
        { "%%name%%", "abc" },
        { "==name+1==", "1" }, // text that is no number counts as 0
        { "Level %%level%% is ==level*2==%", "Level 21 is 42%" },
        { "==1==", "1" },              // an expression pair, not the "=" form
        { "==2====3==", "23" },        // a closer followed at once by the next opener
        { "%%%%|%%missing%%|", "||" }, // empty and unbound names show nothing
        { "x==1+==y", "xy" },          // an expression that does not compile shows nothing
        { "=1+", "" },
        { "==e*2== ==pi*0+e==", "10 5" }, // a bound name shadows the function
        { "%%level%%%", "21%" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ExpressionProcessor p;
        p.bindVariable(makeVariable("name", "abc"));
        p.bindVariable(makeVariable("level", "21"));
        p.bindVariable(makeVariable("e", "5"));
        p.compile(c.text);
        EXPECT_EQ(p.evaluate(), c.expected);
    }
}

TEST(ExpressionTemplates, EvaluationReadsTheValuesOfTheMoment) {
    ExpressionProcessor p;
    auto level = makeVariable("level", "1");
    p.bindVariable(level);
    p.compile("%%level%%:");
    p.compile("==level*10==");
    EXPECT_EQ(p.evaluate(), "1:10");
    level->setValue("2.5");
    EXPECT_EQ(p.evaluate(), "2.5:25");
}

// The processor shares its variables: a caller that lets go of one, or
// binds another under its name, leaves compiled steps reading a live
// number (AddressSanitizer reports any read of a freed one).
TEST(ExpressionTemplates, StepsKeepTheVariablesTheyWereCompiledWith) {
    ExpressionProcessor p;
    {
        auto first = makeVariable("v", "4");
        p.bindVariable(first);
        p.compile("%%v%%/==v*2==/");
    }
    p.bindVariable(makeVariable("v", "7"));
    p.compile("%%v%%/==v*2==");
    EXPECT_EQ(p.evaluate(), "4/8/7/14");
}

TEST(ExpressionTemplates, VariableNumbersAreLeadingDecimalNumbers) {
    struct Case {
        const char* text;
        double number;
    } cases[] = {
        { "12.5", 12.5 }, { "  -3", -3 }, { "+4", 4 },   { ".5", 0.5 }, { "7 apples", 7 }, { "abc", 0 },
        { "", 0 },        { "1e999", 0 }, { "0x10", 0 }, { "inf", 0 },  { "-", 0 },        { "2e3", 2000 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Variable v("v");
        v.setValue(c.text);
        EXPECT_EQ(v.value, c.text);
        EXPECT_EQ(v.numericValue, c.number);
    }
}

TEST(ExpressionNumbers, FormattedWholeWithTrailingZerosTrimmed) {
    struct Case {
        double value;
        std::string expected;
    } cases[] = {
        { 0.1, "0.1" }, { 1234.5, "1234.5" }, { -2.25, "-2.25" },  { 1e15, "1000000000000000" },
        { 1e-7, "0" },  { -1e-7, "-0" },      { INFINITY, "inf" }, { -INFINITY, "-inf" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(FormatExpressionNumber(c.value), c.expected);
    }

    // Far past any fixed buffer: every digit of the double nearest 1e300.
    const std::string big = FormatExpressionNumber(1e300);
    EXPECT_EQ(big.size(), 301u);
    EXPECT_EQ(big.substr(0, 30), "100000000000000005250476025520");
    EXPECT_EQ(FormatExpressionNumber(-1e300), "-" + big);
    EXPECT_EQ(FormatExpressionNumber(1.7976931348623157e308).size(), 309u);

    const std::string nan = FormatExpressionNumber(NAN);
    EXPECT_TRUE(nan == "nan" || nan == "-nan") << nan;
}

TEST(ExpressionGrammar, PrecedenceFunctionsAndNumbers) {
    struct Case {
        const char* text;
        double expected;
    } cases[] = {
        { "2+3*4", 14 },
        { "(2+3)*4", 20 },
        { "10-4-3", 3 },
        { "64/4/2", 8 },
        { "2^3^2", 64 }, // left to right
        { "-2^2", 4 },   // the sign binds tighter than ^
        { "2^-1", 0.5 },
        { "-2^-2", 0.25 },
        { "--3", 3 },
        { "-+-3", 3 },
        { "7%3", 1 },
        { "-7%3", -1 }, // the sign of the dividend, as in C
        { "1,2", 2 },
        { "(1,2)*3", 6 },
        { "e", M_E },
        { "e()", M_E },
        { "pi()*2", 2 * M_PI },
        { "log 1000", 3 }, // base 10
        { "log10(100)", 2 },
        { "ln e", 1 },
        { "floor 2.5^2", 4 }, // a bare argument is one power: (floor 2.5)^2
        { "floor(2.5^2)", 6 },
        { "sqrt 16", 4 },
        { "abs -3", 3 },
        { "fac 5", 120 },
        { "fac(5.9)", 120 },
        { "fac(171)", INFINITY },
        { "ncr(5,2)", 10 },
        { "ncr(1e300,1e299)", INFINITY },
        { "npr(5,2)", 20 },
        { "atan2(1,1)", M_PI / 4 },
        { "pow(2,10)", 1024 },
        { "x*2", 6.5 },
        { "x+y", 1.75 },
        { " 1 +\t2 ", 3 },
        { "1e3+.5", 1000.5 },
        { "1e999", INFINITY },
        { "1/0", INFINITY },
        { "if(x-3.25, 1, 2)", 2 },
        { "rgb(1.9, 2.9, 3.9)", 65536 + 512 + 3 },
        { "rgb(1e300,0,0)", 2147483647.0 * 65536 }, // saturates, no overflow
        { "hsv(-0.1,1,1)", 255 * 65536 + 153 },     // a sector below 0 is the last one
        { "hsv(2,1,1)", 255 * 65536 + 255 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const Evaluated r = evaluateWith(c.text);
        ASSERT_TRUE(r.ok);
        EXPECT_DOUBLE_EQ(r.value, c.expected);
    }

    for (const char* text : { "fac(-1)", "ncr(2,5)", "sqrt(-1)", "0/0" }) {
        SCOPED_TRACE(text);
        const Evaluated r = evaluateWith(text);
        ASSERT_TRUE(r.ok);
        EXPECT_TRUE(std::isnan(r.value));
    }
}

TEST(ExpressionGrammar, ConstantCallsFoldWhenCompiled) {
    double x = 2;
    const std::vector<ExpressionBinding> bindings = { { "x", &x } };
    auto folded = ArithmeticExpression::Compile("rgb(1,2,3)*2 + pi - sqrt(16)", bindings);
    ASSERT_TRUE(folded);
    EXPECT_TRUE(folded->isConstant());
    auto variable = ArithmeticExpression::Compile("x + 2*3", bindings);
    ASSERT_TRUE(variable);
    EXPECT_FALSE(variable->isConstant());
    EXPECT_EQ(variable->evaluate(), 8);
    x = 4;
    EXPECT_EQ(variable->evaluate(), 10);
}

TEST(ExpressionGrammar, BadInputDoesNotCompile) {
    const std::string nested = std::string(ArithmeticExpression::MAX_NESTING + 1, '(') + "1" +
                               std::string(ArithmeticExpression::MAX_NESTING + 1, ')');
    std::string calls;
    for (int i = 0; i <= ArithmeticExpression::MAX_NESTING; ++i) {
        calls += "sin ";
    }
    calls += "1";
    const std::string cases[] = {
        "",        "   ",   "(",    ")",       "(1+2", "1+2)", "()",     "1+",    "*2",   "2*",       "^2",
        "1 2",     "x y",   "2e",   "1..2",    ".",    "foo",  "foo(1)", "sin()", "sin",  "atan2(1)", "atan2(1,2,3)",
        "atan2 1", "pow 2", "e(1)", "if(1,2)", "1,",   ",1",   "$",      "1 # 2", nested, calls,
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(text.substr(0, 40));
        EXPECT_FALSE(evaluateWith(text).ok);
    }
}

// Depth within the bound, and chains of any length, neither of which may
// recurse per element when evaluated or destroyed.
TEST(ExpressionGrammar, LongAndNestedExpressionsWithinTheBound) {
    const int n = ArithmeticExpression::MAX_NESTING - 1;
    Evaluated r = evaluateWith(std::string(n, '(') + "x" + std::string(n, ')'));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.value, 3.25);

    std::string chain = "x";
    for (int i = 0; i < 100000; ++i) {
        chain += "+1";
    }
    r = evaluateWith(chain);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.value, 100003.25);

    r = evaluateWith(std::string(100001, '-') + "x");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.value, -3.25);

    // Right-nested sums keep many values on the evaluation stack at once.
    std::string deep = "x";
    for (int i = 0; i < n - 1; ++i) {
        deep = "y+(" + deep + ")";
    }
    r = evaluateWith(deep);
    ASSERT_TRUE(r.ok);
    EXPECT_DOUBLE_EQ(r.value, 3.25 - 1.5 * (n - 1));
}

// A few hundred random expressions printed with the fewest parentheses our
// precedence needs, against Python's value of the same tree.
TEST(ExpressionGrammar, AgreesWithPythonOnGeneratedExpressions) {
    const double x = 3.25, y = -1.5;
    int status = -1;
    const std::string table = zuvtest::CommandOutput(
        "python3 " + zuvtest::sourceDir() + "/tests/fixtures/expressions/oracle.py 1140 400 3.25 -1.5", &status);
    ASSERT_EQ(status, 0);
    std::istringstream lines(table);
    std::string line;
    int checked = 0;
    while (std::getline(lines, line)) {
        const size_t tab = line.find('\t');
        ASSERT_NE(tab, std::string::npos) << line;
        const std::string text = line.substr(0, tab);
        const double expected = std::strtod(line.c_str() + tab + 1, nullptr);
        SCOPED_TRACE(text);
        const Evaluated r = evaluateWith(text, x, y);
        ASSERT_TRUE(r.ok);
        EXPECT_NEAR(r.value, expected, 1e-9 * std::max(1.0, std::fabs(expected)));
        ++checked;
    }
    EXPECT_EQ(checked, 400);
}
