#pragma once

// The library's version text, as morvat_version and morvat_build_id give it.
inline constexpr char kMorvatVersion[] = "0.17.0";
