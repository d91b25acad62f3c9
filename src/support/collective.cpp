/*
 * Builds error agreement and text passing on gather_all, so every part must enter each call or the
 * others may wait.
 */
#include "support/collective.h"

#include "support/errors.h"

void Collective::agree(const std::string& error) {
    if (part_count() == 1) {
        if (!error.empty()) raise_error(error);
        return;
    }
    const std::vector<std::string> errors = gather_all(error);
    for (const std::string& text : errors)
        if (!text.empty()) raise_error(text);
}

std::string Collective::pass(const std::string& text, int from, int to) {
    std::vector<std::string> texts = gather_all(part_index() == from ? text : std::string());
    // The index is read on part `to` alone; `from` must be a valid part index, since operator[]
    // checks nothing.
    return part_index() == to ? std::move(texts[static_cast<std::size_t>(from)]) : std::string();
}

Collective& single_part() {
    static SinglePart part;
    return part;
}
