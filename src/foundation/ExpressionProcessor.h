#pragma once

#include <map>
#include <memory>
#include <string>

struct ExpressionProcessorData;

// Turns a text template into steps once and produces its text on demand.
// "%%name%%" inserts a variable's text, "==expr==" the current result of an
// arithmetic expression, and a template "=expr" is one expression; the rest
// is copied. See ArithmeticExpression for the expression grammar; rgb, hsv
// and if are among its functions.
class ExpressionProcessor {
public:
    // A named value set from text; expressions read its number.
    class ExpressionVariable {
    public:
        explicit ExpressionVariable(const std::string& name);

        // Stores the text and its number: the text read as a decimal number,
        // 0 when it does not begin with one or the number is out of range.
        void setValue(const std::string& value);

        std::string name;
        std::string value;
        double numericValue = 0;
    };

    ExpressionProcessor();
    ~ExpressionProcessor();
    ExpressionProcessor(const ExpressionProcessor&) = delete;
    ExpressionProcessor& operator=(const ExpressionProcessor&) = delete;

    // Enters the variable under its name, replacing an earlier one of that
    // name. Templates compiled later see it. The processor shares ownership,
    // so a compiled step never points at a variable that is gone.
    void bindVariable(std::shared_ptr<ExpressionVariable> variable);

    // Appends the template's steps.
    void compile(const std::string& text);

    // The text of every step, in order. The argument is not used.
    std::string evaluate(const std::string& unused = "") const;

private:
    std::unique_ptr<ExpressionProcessorData> data;
};
