// An action list as one line of letters with their codes: "E1 C" is CONNECTING then connect.
#pragma once

#include <string>

#include "link/actions.h"

namespace linktest {

inline std::string shape(const tv::link::Actions &as) {
    using tv::link::Act;
    std::string out;
    for (const tv::link::Action &a : as) {
        if (!out.empty()) out += ' ';
        switch (a.act) {
            case Act::kConnect: out += "C"; break;
            case Act::kClose: out += "X"; break;
            case Act::kPause: out += "P"; break;
            case Act::kEvent: out += "E" + std::to_string(a.code); break;
            case Act::kGiveUp: out += "G"; break;
            case Act::kKeepAlive: out += "K"; break;
            case Act::kDone: out += "Z"; break;
            case Act::kReport: out += "R" + std::to_string(a.code); break;
            case Act::kToTcp: out += "T" + std::to_string(a.code); break;
        }
    }
    return out;
}

}  // namespace linktest
