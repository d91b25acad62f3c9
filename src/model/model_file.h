// The model file: a Model as versioned JSON text ("format": "orven-model", "version": 1) and
// back, written and parsed here with the standard library alone. Every real is written with
// fmt_full (%.17g), so reading gives back the same doubles; writing what was read gives the same
// bytes. Touches only the one file it is given.
#pragma once

#include <string>

#include "forward/forward_step.h"
#include "model/model.h"

// The version this program writes and the only one it reads.
constexpr int model_file_version = 1;

// The words for why the forward step stopped: "maximum terms reached" or "the best candidate
// gained too little".
std::string forward_stop_text(ForwardStop stop);

// The whole model file for model (in), line ends included. A real that a fit can legitimately
// leave non-finite (a standard error, a GCV, a moment estimate, the -2 log likelihood) is written
// as the string "inf", "-inf" or "nan"; every other real is finite in a fitted model and is
// written as a JSON number.
std::string model_file_text(const Model& model);

// The model in text (in: a model file's whole content); file_name (in) names it in the error. A
// text that is not JSON, is cut short, is of another format or version, lacks a field, or holds
// a non-number (or a non-finite value where only a number may stand) raises one line (standard
// error): "model file NAME: what is wrong".
Model model_from_text(const std::string& text, const std::string& file_name);

// Writes model_file_text(model) to file_name (created or replaced); a file that cannot be
// written raises "cannot write model file NAME" (standard error).
void write_model_file(const std::string& file_name, const Model& model);

// Reads file_name as model_from_text does; a file that cannot be opened raises "cannot open
// model file NAME" (standard error).
Model read_model_file(const std::string& file_name);
