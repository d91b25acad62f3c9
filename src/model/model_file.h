// The model file: a Model as versioned JSON text ("format": "orven-model", "version": 1) and
// back, through one codec on the JSON library (nlohmann-json): one to_json and one from_json
// per record, ORVEN's own layout and number text on writing (every real in fmt_full, %.17g, so
// reading gives back the same doubles and writing what was read gives the same bytes). The
// format is published as the JSON Schema docs/model.schema.json. Touches only the one file it is
// given.
#pragma once

#include <string>

#include "forward/forward_step.h"
#include "model/model.h"

// The version this program writes and the only one it reads.
constexpr int model_file_version = 1;

// The most predictors a model file may claim: a larger count is taken for a damaged file.
constexpr int max_model_predictors = 1000000;

// The words for why the forward step stopped: "maximum terms reached" or "the best candidate
// gained too little".
std::string forward_stop_text(ForwardStop stop);

// The whole model file for model (in), line ends included. A real that a fit can legitimately
// leave non-finite (a standard error, a GCV, a moment estimate, the -2 log likelihood) is written
// as the string "inf", "-inf" or "nan" (fmt_word); every other real is finite in a fitted model
// and is written as a JSON number.
std::string model_file_text(const Model& model);

// The model in text (in: a model file's whole content); file_name (in) names it in the error.
// Refused, with one line (standard error) "model file NAME: what is wrong": a text that is not
// JSON (control characters shown escaped), is cut short, names a field twice, holds \u0000, is
// of another format or version, lacks a field, holds a non-number (or a non-finite value where
// only a number may stand), or holds what no fit writes: a count or index outside its limits
// (checked before any arithmetic), counts that disagree (columns and predictors, subjects above
// observations, the iterations listed and outer_iterations, term numbers above grown_terms, a
// forced predictor named twice), time_min above time_max, a negative variance, likelihood
// estimates that are all 0 or overflow over the model's times, a linear factor with a knot other
// than 0. A number below double range is 0.
Model model_from_text(const std::string& text, const std::string& file_name);

// Writes model_file_text(model) to file_name (created or replaced); a file that cannot be
// written raises "cannot write model file NAME" (standard error).
void write_model_file(const std::string& file_name, const Model& model);

// Reads file_name as model_from_text does; a file that cannot be opened raises "cannot open
// model file NAME" (standard error).
Model read_model_file(const std::string& file_name);
