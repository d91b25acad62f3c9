// The model as readable text (`orven summary`'s text): the data it was fitted to, the settings,
// and per outer iteration the covariance it was fitted under, the forward and backward steps,
// the model line, the coefficients and the covariance estimates. The console program prints it;
// the R package shows the same text. Formats only; reads and writes nothing.
#pragma once

#include <string>

#include "model/model.h"

// The summary text of model (in), read from model_name (in: named in the first line).
std::string model_summary(const Model& model, const std::string& model_name);
