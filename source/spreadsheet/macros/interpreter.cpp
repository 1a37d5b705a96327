/*
 * Answers every source with one End token at position 0, 0.
 */
#include "spreadsheet/macros/interpreter.h"

namespace spreadsheet::macros {

std::vector<Token> MacroInterpreter::tokenize(const std::string&) { return {Token{TokenType::End, "", 0, 0}}; }

}  // namespace spreadsheet::macros
