/*
 * Splits a template into a list of steps, each holding plain text, a variable or a compiled
 * expression, and later joins what the steps give. Variables must be bound before the template
 * that names them is compiled, because names are looked up then. Their values are read only at
 * evaluation, through shared objects, so setValue changes the next result without another compile.
 * An unbound name or an expression that does not compile yields empty text, not an error.
 */
#include "ExpressionProcessor.h"

#include <cctype>
#include <charconv>
#include <list>
#include <vector>

#include "ArithmeticExpression.h"

namespace {

using Variable = ExpressionProcessor::ExpressionVariable;

class EvalStep {
public:
    virtual ~EvalStep() = default;
    virtual std::string eval() const = 0;
};

class TextEvalStep final : public EvalStep {
public:
    explicit TextEvalStep(std::string text) : m_text(std::move(text)) {}
    std::string eval() const override { return m_text; }

private:
    std::string m_text;
};

class VariableEvalStep final : public EvalStep {
public:
    explicit VariableEvalStep(std::shared_ptr<Variable> variable) : m_variable(std::move(variable)) {}
    std::string eval() const override { return m_variable ? m_variable->value : std::string(); }

private:
    std::shared_ptr<Variable> m_variable; // null: the name was not bound
};

// An arithmetic expression together with every variable bound when it was compiled, whether the
// expression uses it or not.
class TinyExprEvalStep final : public EvalStep {
public:
    TinyExprEvalStep(std::unique_ptr<ArithmeticExpression> expression,
                     std::vector<std::shared_ptr<Variable>> variables) :
        m_expression(std::move(expression)),
        m_variables(std::move(variables)) {}
    std::string eval() const override {
        return m_expression ? FormatExpressionNumber(m_expression->evaluate()) : std::string();
    }

private:
    std::unique_ptr<ArithmeticExpression> m_expression; // null: did not compile
    // Keeps alive the numbers the compiled expression points at.
    std::vector<std::shared_ptr<Variable>> m_variables;
};

// A decimal number at the start of the text, after blanks and a sign.
double readNumber(const std::string& text) {
    size_t pos = 0;
    while (pos < text.size() && std::isspace((unsigned char)text[pos])) {
        ++pos;
    }
    bool negative = false;
    if (pos < text.size() && (text[pos] == '-' || text[pos] == '+')) {
        negative = text[pos] == '-';
        ++pos;
    }
    // Also refuses a second sign, which from_chars would accept as a minus: "--5" gives 0.
    if (pos == text.size() || !(std::isdigit((unsigned char)text[pos]) || text[pos] == '.')) {
        return 0; // not "inf", "nan" or other words
    }
    double value = 0;
    // Reading stops at the first character that does not fit, so "12.5abc" gives 12.5. A lone "."
    // or a number out of range sets ec and ends as 0.
    auto [ptr, ec] = std::from_chars(text.data() + pos, text.data() + text.size(), value, std::chars_format::general);
    if (ec != std::errc()) {
        return 0;
    }
    return negative ? -value : value;
}

} // namespace

// Defined in this file alone (the header only names it), so its members of
// this file's own types cannot differ between files; GCC cannot tell once
// the unity build includes this file into another, and warns.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
#endif
struct ExpressionProcessorData {
    std::map<std::string, std::shared_ptr<Variable>> variables;
    std::vector<ExpressionBinding> bindings; // rebuilt at every compile
    std::list<std::unique_ptr<EvalStep>> steps;
};
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

ExpressionProcessor::ExpressionVariable::ExpressionVariable(const std::string& n) : name(n) {
}

// Text and number change together but are shown differently: after setValue("007") on n, "%%n%%"
// gives "007" and "==n==" gives "7".
void ExpressionProcessor::ExpressionVariable::setValue(const std::string& v) {
    value = v;
    numericValue = readNumber(v);
}

ExpressionProcessor::ExpressionProcessor() : data(std::make_unique<ExpressionProcessorData>()) {
}
// Defined here because the unique_ptr needs the complete ExpressionProcessorData to delete it, and
// the header only declares that type.
ExpressionProcessor::~ExpressionProcessor() = default;

void ExpressionProcessor::bindVariable(std::shared_ptr<ExpressionVariable> variable) {
    if (variable) {
        // std::move is only a cast here; the pointer is taken over by the assignment, after the
        // name has been read for the key. Steps compiled earlier keep the variable this one
        // replaces.
        data->variables[variable->name] = std::move(variable);
    }
}

void ExpressionProcessor::compile(const std::string& text) {
    data->bindings.clear();
    std::vector<std::shared_ptr<Variable>> bound;
    for (const auto& [name, variable] : data->variables) {
        // The address lies inside the shared variable, not in the map, so it stays valid for as
        // long as a step holds that variable in its copy of bound.
        data->bindings.push_back({ name, &variable->numericValue });
        bound.push_back(variable);
    }
    auto expressionStep = [&](std::string_view expression) {
        return std::make_unique<TinyExprEvalStep>(ArithmeticExpression::Compile(expression, data->bindings), bound);
    };

    // The whole rest is one expression, so "=2+3" gives "5". A second "=" means an "==expr=="
    // piece instead, which the scan below handles.
    if (text.size() >= 2 && text[0] == '=' && text[1] != '=') {
        data->steps.push_back(expressionStep(std::string_view(text).substr(1)));
        return;
    }

    size_t start = 0; // first character not yet in a step
    size_t scan = 0;
    // For "a%%b%%c" the scan stops at 1 and finds the closer at 4, adding the text "a" and the
    // variable b; start and scan then move to 6, and "c" is added after the loop.
    while (scan + 1 < text.size()) {
        const char c = text[scan];
        if ((c != '%' && c != '=') || text[scan + 1] != c) {
            ++scan;
            continue;
        }
        const size_t inner = scan + 2;
        // The closer must be the same pair as the opener, so "==" inside "%%...%%" does not end
        // it.
        const size_t closer = text.find(std::string(2, c), inner);
        if (closer == std::string::npos) {
            ++scan; // an opener without closer is ordinary text
            continue;
        }
        if (scan > start) {
            data->steps.push_back(std::make_unique<TextEvalStep>(text.substr(start, scan - start)));
        }
        const std::string inside = text.substr(inner, closer - inner);
        if (c == '%') {
            auto found = data->variables.find(inside);
            // The step keeps the variable found now; binding the name later does not fill in a
            // null one.
            data->steps.push_back(
                std::make_unique<VariableEvalStep>(found == data->variables.end() ? nullptr : found->second));
        } else {
            data->steps.push_back(expressionStep(inside));
        }
        start = scan = closer + 2;
    }
    if (start < text.size()) {
        data->steps.push_back(std::make_unique<TextEvalStep>(text.substr(start)));
    }
}

std::string ExpressionProcessor::evaluate(const std::string&) const {
    std::string result;
    for (const auto& step : data->steps) {
        result += step->eval();
    }
    return result;
}
