#include "load_json.h"

#include <fmt/format.h>

#include <cmath>

#include "error_reporting.h"

namespace {

const rapidjson::Value* find_member(const rapidjson::Value& obj, const char* key) {
    if (!obj.IsObject()) {
        return nullptr;
    }
    // FindMember returns the first of duplicated names.
    auto it = obj.FindMember(key);
    return it == obj.MemberEnd() ? nullptr : &it->value;
}

bool is_number_array(const rapidjson::Value& v) {
    if (!v.IsArray()) {
        return false;
    }
    for (const auto& e : v.GetArray()) {
        if (!e.IsNumber()) {
            return false;
        }
    }
    return true;
}

void append_numbers(const rapidjson::Value& array, std::vector<double>& target) {
    target.reserve(target.size() + array.Size());
    for (const auto& e : array.GetArray()) {
        target.push_back(e.GetDouble());
    }
}

/// The n of a name written "q{n}" (no sign, no leading zero), or -1.
int64_t qubit_number_of_name(const char* name, size_t length) {
    if (length < 2 || length > 11 || name[0] != 'q' || name[1] == '0') {
        return -1;
    }
    int64_t n = 0;
    for (size_t i = 1; i < length; ++i) {
        if (name[i] < '0' || name[i] > '9') {
            return -1;
        }
        n = n * 10 + (name[i] - '0');
    }
    return n;
}

}  // namespace

bool read_double_list(const rapidjson::Value& obj, const char* key, std::vector<double>& target) {
    const rapidjson::Value* v = find_member(obj, key);
    if (v == nullptr || !is_number_array(*v)) {
        return false;
    }
    target.clear();
    append_numbers(*v, target);
    return true;
}

bool read_double_list3(const rapidjson::Value& obj, const char* key,
                       std::vector<std::vector<std::vector<double>>>& target) {
    const rapidjson::Value* v = find_member(obj, key);
    if (v == nullptr || !v->IsArray()) {
        return false;
    }
    for (const auto& outer : v->GetArray()) {
        if (!outer.IsArray()) {
            return false;
        }
        for (const auto& row : outer.GetArray()) {
            if (!is_number_array(row)) {
                return false;
            }
        }
    }
    target.clear();
    target.reserve(v->Size());
    for (const auto& outer : v->GetArray()) {
        std::vector<std::vector<double>> rows;
        rows.reserve(outer.Size());
        for (const auto& row : outer.GetArray()) {
            std::vector<double> values;
            append_numbers(row, values);
            rows.push_back(std::move(values));
        }
        target.push_back(std::move(rows));
    }
    return true;
}

bool read_ac_spectrum(const rapidjson::Value& obj, AcSpectrumParam& target) {
    const rapidjson::Value* v = find_member(obj, "ac_spectrum");
    if (v == nullptr || !is_number_array(*v)) {
        return false;
    }
    const rapidjson::SizeType n = v->Size();
    if (n != 5 && n != 11) {
        return false;
    }
    const auto& a = *v;
    target.freq_max = a[0].GetDouble();
    target.freq_shift = a[1].GetDouble();
    target.flux_scale = a[2].GetDouble();
    target.param3 = a[3].GetDouble();
    target.asymmetry = a[4].GetDouble();
    if (n == 11) {
        target.mode_freq = a[5].GetDouble();
        target.mode_coupling = a[6].GetDouble();
        target.freq_upper = a[10].GetDouble();
    } else {
        // A spectrum without dressing mode; clear one left by an earlier load of this qubit.
        target.mode_freq.reset();
        target.mode_coupling.reset();
        target.freq_upper = a[0].GetDouble();
    }
    target.freq_lower = amp2freq(1.5707963267948966, target, true);
    return true;
}

bool read_t1_spectrum(const rapidjson::Value& obj, std::vector<double>& t1_freq,
                      std::vector<double>& t1_t1) {
    const rapidjson::Value* spectrum = find_member(obj, "t1_spectrum");
    if (spectrum == nullptr || !spectrum->IsObject()) {
        return false;
    }
    t1_freq.clear();
    t1_t1.clear();
    const rapidjson::Value* freq = find_member(*spectrum, "freq");
    const rapidjson::Value* t1 = find_member(*spectrum, "t1");
    if (freq == nullptr || t1 == nullptr || !is_number_array(*freq) || !is_number_array(*t1)) {
        return false;
    }
    append_numbers(*freq, t1_freq);
    append_numbers(*t1, t1_t1);
    return true;
}

bool read_xy_crosstalk_coef(const rapidjson::Value& obj, std::vector<double>& target,
                            int32_t size) {
    const rapidjson::Value* coef = find_member(obj, "xy_crosstalk_coef");
    if (coef == nullptr || !coef->IsObject()) {
        return false;
    }
    // One pass over the members: entry i takes the first member named "q{i+1}"; other names
    // (beyond the chip, or not qubit names) are ignored.
    std::vector<double> values(static_cast<size_t>(size), 0.0);
    std::vector<bool> seen(static_cast<size_t>(size), false);
    for (const auto& m : coef->GetObject()) {
        const int64_t number = qubit_number_of_name(m.name.GetString(), m.name.GetStringLength());
        if (number < 1 || number > size || seen[static_cast<size_t>(number - 1)]) {
            continue;
        }
        if (!m.value.IsNumber()) {
            return false;
        }
        seen[static_cast<size_t>(number - 1)] = true;
        values[static_cast<size_t>(number - 1)] = m.value.GetDouble();
    }
    target = std::move(values);
    return true;
}

bool _load_qubit_info_from_json(const rapidjson::Document& doc, int32_t n,
                                std::vector<double>& allow_freq,
                                std::vector<double>& isolated_error, AcSpectrumParam& ac_spectrum,
                                std::vector<double>& t1_freq, std::vector<double>& t1_t1,
                                std::vector<double>& xy_crosstalk, double& anharm,
                                int32_t xtalk_size, int32_t* keys_read) {
    const std::string name = fmt::format("q{}", n);
    const rapidjson::Value* entry = find_member(doc, name.c_str());
    if (entry == nullptr) {
        return false;
    }
    // A key that is missing or malformed ends the reading; the fields read before it stay.
    const auto require = [&](bool read, const char* key, int32_t line) {
        if (!read) {
            throw_runtime_error(fmt::format("{} of {} has error in handling json.", key, name), line,
                                "src/load_json", "_load_qubit_info_from_json");
        }
        if (keys_read != nullptr) {
            ++*keys_read;
        }
    };
    require(read_double_list(*entry, "allow_freq", allow_freq), "allow_freq", 183);
    require(read_double_list(*entry, "isolated_error", isolated_error), "isolated_error", 186);
    require(read_ac_spectrum(*entry, ac_spectrum), "ac_spectrum", 189);
    require(read_t1_spectrum(*entry, t1_freq, t1_t1), "t1_spectrum", 192);
    require(read_xy_crosstalk_coef(*entry, xy_crosstalk, xtalk_size), "xy_crosstalk_coef", 195);
    const rapidjson::Value* value = find_member(*entry, "anharm");
    require(value != nullptr && value->IsNumber(), "anharm", 198);
    anharm = std::round(value->GetDouble());
    return true;
}
