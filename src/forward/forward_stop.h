// Why a forward step stopped: the one fact about the walk that the fit's result and the model
// keep. Apart from forward_step.h so that the fit's and the model's headers need none of the
// forward step's workspace.
#pragma once

enum class ForwardStop {
    max_terms_reached,  // the model reached max_terms terms
    gain_too_small,     // the best candidate of a pass gained too little to be added
};
