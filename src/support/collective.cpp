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

Collective& single_part() {
    static SinglePart part;
    return part;
}
