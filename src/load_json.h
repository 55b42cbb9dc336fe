#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "error_terms.h"
#include "spectrum.h"

// Documents. Both readers take strict JSON (no comments, NaN or trailing commas), read every
// number as the double nearest to its text (as Python's json does), parse iteratively so that
// deep nesting stays off the call stack, and refuse a root that is not an object. What they
// return is empty for a document read, else why it was refused, as a message shows it in
// parentheses: "<parser error> at byte offset <n>" or "the root is not a JSON object".

/// Reads the rest of an open file into `doc`.
std::string parse_json_file(FILE* file, rapidjson::Document& doc);
/// Reads a JSON text into `doc`; a NUL byte ends the text, as it ends a file's.
std::string parse_json_text(const std::string& text, rapidjson::Document& doc);
/// parse_json_text, throwing the framed std::invalid_argument
/// "Unable to parse <argument> (<why>)" of ChipError::load_data for a refused text.
void read_json_text(const std::string& text, const char* argument, rapidjson::Document& doc);
/// Bytes as a message can show them: bytes that are not UTF-8 text (and NUL) as \xNN.
std::string printable_text(const std::string& bytes);

// Field readers. Each reads one key of a JSON object into its target and returns false when the
// key is missing or holds the wrong JSON type (the target is then left as it was, except where
// noted); a non-object `obj` has no keys.

/// An array of numbers into a list of doubles.
bool read_double_list(const rapidjson::Value& obj, const char* key, std::vector<double>& target);
/// An array of arrays of arrays of numbers, nesting kept as in the file.
bool read_double_list3(const rapidjson::Value& obj, const char* key,
                       std::vector<std::vector<std::vector<double>>>& target);
/// "ac_spectrum" of 5 or 11 numbers, then freq_lower = amp2freq(pi/2 as a phase).
bool read_ac_spectrum(const rapidjson::Value& obj, AcSpectrumParam& target);
/// "t1_spectrum" {"freq": [...], "t1": [...]}; both targets are emptied once the object exists.
bool read_t1_spectrum(const rapidjson::Value& obj, std::vector<double>& t1_freq,
                      std::vector<double>& t1_t1);
/// "xy_crosstalk_coef" {"q1": c, ...} as the coefficients of a dense row of `size` entries:
/// entry i from the first member named "q{i+1}", listed unless it is +0.0; other names are
/// ignored. False (target unchanged) when such a first member is not a number.
bool read_xy_crosstalk_coef(const rapidjson::Value& obj, CrosstalkCoefficients& target,
                            int32_t size);

/// The entry of each qubit number n = 1 .. n_qubits in the qubit-data document, at n - 1: the
/// value of the first member named "q{n}", or null where there is none.
std::vector<const rapidjson::Value*> index_qubit_entries(const rapidjson::Value& doc,
                                                         size_t n_qubits);

/// Reads the entry "q{n}" of the qubit-data document into the given fields; false when the
/// document has no such entry. Throws the framed runtime error
/// "<key> of q<n> has error in handling json." for a missing or malformed key; the fields read
/// before it stay written, and `keys_read` (when given) counts them.
bool _load_qubit_info_from_json(const rapidjson::Document& doc, int32_t n,
                                std::vector<double>& allow_freq,
                                std::vector<double>& isolated_error, AcSpectrumParam& ac_spectrum,
                                std::vector<double>& t1_freq, std::vector<double>& t1_t1,
                                CrosstalkCoefficients& xy_crosstalk, double& anharm,
                                int32_t xtalk_size = 72, int32_t* keys_read = nullptr);
/// The same for the entry of qubit n found beforehand (null: the document has none).
bool _load_qubit_info_from_json(const rapidjson::Value* entry, int32_t n,
                                std::vector<double>& allow_freq,
                                std::vector<double>& isolated_error, AcSpectrumParam& ac_spectrum,
                                std::vector<double>& t1_freq, std::vector<double>& t1_t1,
                                CrosstalkCoefficients& xy_crosstalk, double& anharm,
                                int32_t xtalk_size = 72, int32_t* keys_read = nullptr);
