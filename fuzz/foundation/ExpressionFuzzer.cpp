// Compiles arbitrary text as an expression template and as a bare
// arithmetic expression, with a few variables bound, and evaluates both.
#include <cstdint>
#include <memory>
#include <string>

#include "ArithmeticExpression.h"
#include "ExpressionProcessor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    ExpressionProcessor processor;
    auto level = std::make_shared<ExpressionProcessor::ExpressionVariable>("level");
    level->setValue("42.5");
    auto name = std::make_shared<ExpressionProcessor::ExpressionVariable>("name");
    name->setValue(text.substr(0, 8)); // numbers read from arbitrary text too
    processor.bindVariable(level);
    processor.bindVariable(name);
    processor.compile(text);
    processor.evaluate();

    double x = 1e300, y = -0.0;
    const std::vector<ExpressionBinding> bindings = { { "x", &x }, { "y", &y } };
    if (auto e = ArithmeticExpression::Compile(text, bindings)) {
        FormatExpressionNumber(e->evaluate());
    }
    return 0;
}
