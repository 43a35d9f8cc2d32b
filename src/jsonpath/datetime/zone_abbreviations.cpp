// Zone abbreviations accepted glued to a datetime text ("10:20:30EAT").
#include "jsonpath/datetime/zone_abbreviations.hpp"

#include <cstring>

namespace dz::jsonpath {

namespace {

struct Fixed {
  const char* abbrev;
  int32_t offset;
};

constexpr int32_t hm(int h, int m) { return h < 0 ? -(-h * 3600 + m * 60) : h * 3600 + m * 60; }

const Fixed kFixed[] = {
    {"HST", hm(-10, 0)},   {"TAHT", hm(-10, 0)},  {"MART", hm(-9, 30)},  {"AKST", hm(-9, 0)},   {"GAMT", hm(-9, 0)},
    {"AKDT", hm(-8, 0)},   {"PST", hm(-8, 0)},    {"MST", hm(-7, 0)},    {"PDT", hm(-7, 0)},    {"CST", hm(-6, 0)},
    {"MDT", hm(-6, 0)},    {"GALT", hm(-6, 0)},   {"ACT", hm(-5, 0)},    {"COT", hm(-5, 0)},    {"CDT", hm(-5, 0)},
    {"EST", hm(-5, 0)},    {"PET", hm(-5, 0)},    {"BOT", hm(-4, 0)},    {"EDT", hm(-4, 0)},    {"AMT", hm(-4, 0)},
    {"AST", hm(-4, 0)},    {"NFT", hm(-3, 30)},   {"NST", hm(-3, 30)},   {"BRA", hm(-3, 0)},    {"BRT", hm(-3, 0)},
    {"CLST", hm(-3, 0)},   {"GFT", hm(-3, 0)},    {"PMST", hm(-3, 0)},   {"PYST", hm(-3, 0)},   {"UYT", hm(-3, 0)},
    {"WGT", hm(-3, 0)},    {"ADT", hm(-3, 0)},    {"NDT", hm(-2, 30)},   {"BRST", hm(-2, 0)},   {"FNT", hm(-2, 0)},
    {"PMDT", hm(-2, 0)},   {"UYST", hm(-2, 0)},   {"WGST", hm(-2, 0)},   {"EGT", hm(-1, 0)},    {"FNST", hm(-1, 0)},
    {"AZOT", hm(-1, 0)},   {"EGST", 0},           {"AZOST", 0},          {"GMT", 0},            {"UCT", 0},
    {"UT", 0},             {"UTC", 0},            {"Z", 0},              {"ZULU", 0},           {"WET", 0},
    {"WAT", hm(1, 0)},     {"BST", hm(1, 0)},     {"CET", hm(1, 0)},     {"MET", hm(1, 0)},     {"MEZ", hm(1, 0)},
    {"WETDST", hm(1, 0)},  {"SAST", hm(2, 0)},    {"IST", hm(2, 0)},     {"BDST", hm(2, 0)},    {"CEST", hm(2, 0)},
    {"CETDST", hm(2, 0)},  {"EET", hm(2, 0)},     {"MEST", hm(2, 0)},    {"MESZ", hm(2, 0)},    {"METDST", hm(2, 0)},
    {"EAT", hm(3, 0)},     {"IDT", hm(3, 0)},     {"EEST", hm(3, 0)},    {"EETDST", hm(3, 0)},  {"FET", hm(3, 0)},
    {"IRT", hm(3, 30)},    {"MSD", hm(4, 0)},     {"MUT", hm(4, 0)},     {"RET", hm(4, 0)},     {"SCT", hm(4, 0)},
    {"AFT", hm(4, 30)},    {"PKT", hm(5, 0)},     {"TJT", hm(5, 0)},     {"UZT", hm(5, 0)},     {"MUST", hm(5, 0)},
    {"MVT", hm(5, 0)},     {"TFT", hm(5, 0)},     {"NPT", hm(5, 45)},    {"ALMT", hm(6, 0)},    {"BDT", hm(6, 0)},
    {"BTT", hm(6, 0)},     {"KGST", hm(6, 0)},    {"PKST", hm(6, 0)},    {"UZST", hm(6, 0)},    {"XJT", hm(6, 0)},
    {"YEKST", hm(6, 0)},   {"MMT", hm(6, 30)},    {"ALMST", hm(7, 0)},   {"ICT", hm(7, 0)},     {"WAST", hm(7, 0)},
    {"CXT", hm(7, 0)},     {"BNT", hm(8, 0)},     {"BORT", hm(8, 0)},    {"CCT", hm(8, 0)},     {"HKT", hm(8, 0)},
    {"MYT", hm(8, 0)},     {"PHT", hm(8, 0)},     {"AWST", hm(8, 0)},    {"WADT", hm(8, 0)},    {"ACWST", hm(8, 45)},
    {"JAYT", hm(9, 0)},    {"JST", hm(9, 0)},     {"KST", hm(9, 0)},     {"ULAST", hm(9, 0)},   {"AWSST", hm(9, 0)},
    {"WDT", hm(9, 0)},     {"PWT", hm(9, 0)},     {"ACST", hm(9, 30)},   {"CAST", hm(9, 30)},   {"DDUT", hm(10, 0)},
    {"KDT", hm(10, 0)},    {"AEST", hm(10, 0)},   {"LIGT", hm(10, 0)},   {"CHUT", hm(10, 0)},   {"MPT", hm(10, 0)},
    {"PGT", hm(10, 0)},    {"TRUT", hm(10, 0)},   {"YAPT", hm(10, 0)},   {"ACSST", hm(10, 30)}, {"ACDT", hm(10, 30)},
    {"CADT", hm(10, 30)},  {"LHST", hm(10, 30)},  {"SADT", hm(10, 30)},  {"AESST", hm(11, 0)},  {"AEDT", hm(11, 0)},
    {"PONT", hm(11, 0)},   {"VUT", hm(11, 0)},    {"NZT", hm(12, 0)},    {"FJT", hm(12, 0)},    {"GILT", hm(12, 0)},
    {"MHT", hm(12, 0)},    {"NZST", hm(12, 0)},   {"TVT", hm(12, 0)},    {"WAKT", hm(12, 0)},   {"WFT", hm(12, 0)},
    {"CHAST", hm(12, 45)}, {"FJST", hm(13, 0)},   {"NZDT", hm(13, 0)},   {"TOT", hm(13, 0)},    {"CHADT", hm(13, 45)},
};

struct Named {
  const char* abbrev;
  const char* zone;
};

const Named kNamed[] = {
    {"ART", "America/Argentina/Buenos_Aires"}, {"ARST", "America/Argentina/Buenos_Aires"},
    {"CLT", "America/Santiago"},   {"GYT", "America/Guyana"},       {"PYT", "America/Asuncion"},
    {"VET", "America/Caracas"},    {"DAVT", "Antarctica/Davis"},    {"MAWT", "Antarctica/Mawson"},
    {"AMST", "Asia/Yerevan"},      {"ANAST", "Asia/Anadyr"},        {"ANAT", "Asia/Anadyr"},
    {"AZST", "Asia/Baku"},         {"AZT", "Asia/Baku"},            {"GEST", "Asia/Tbilisi"},
    {"GET", "Asia/Tbilisi"},       {"IRKST", "Asia/Irkutsk"},       {"IRKT", "Asia/Irkutsk"},
    {"KGT", "Asia/Bishkek"},       {"KRAST", "Asia/Krasnoyarsk"},   {"KRAT", "Asia/Krasnoyarsk"},
    {"LKT", "Asia/Colombo"},       {"MAGST", "Asia/Magadan"},       {"MAGT", "Asia/Magadan"},
    {"NOVST", "Asia/Novosibirsk"}, {"NOVT", "Asia/Novosibirsk"},    {"OMSST", "Asia/Omsk"},
    {"OMST", "Asia/Omsk"},         {"PETST", "Asia/Kamchatka"},     {"PETT", "Asia/Kamchatka"},
    {"SGT", "Asia/Singapore"},     {"TMT", "Asia/Ashgabat"},        {"ULAT", "Asia/Ulaanbaatar"},
    {"VLAST", "Asia/Vladivostok"}, {"VLAT", "Asia/Vladivostok"},    {"YAKST", "Asia/Yakutsk"},
    {"YAKT", "Asia/Yakutsk"},      {"YEKT", "Asia/Yekaterinburg"},  {"FKST", "Atlantic/Stanley"},
    {"FKT", "Atlantic/Stanley"},   {"LHDT", "Australia/Lord_Howe"}, {"MSK", "Europe/Moscow"},
    {"VOLT", "Europe/Volgograd"},  {"IOT", "Indian/Chagos"},        {"CKT", "Pacific/Rarotonga"},
    {"EASST", "Pacific/Easter"},   {"EAST", "Pacific/Easter"},      {"KOST", "Pacific/Kosrae"},
    {"LINT", "Pacific/Kiritimati"}, {"NUT", "Pacific/Niue"},        {"TKT", "Pacific/Fakaofo"},
};

}  // namespace

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

size_t fixed_abbreviation_count() { return sizeof kFixed / sizeof kFixed[0]; }
size_t zone_abbreviation_count() { return sizeof kNamed / sizeof kNamed[0]; }

std::optional<int32_t> fixed_abbreviation_offset(std::string_view word) {
  for (const Fixed& f : kFixed) {
    if (ascii_iequal(word, f.abbrev)) return f.offset;
  }
  return std::nullopt;
}

std::optional<std::string_view> abbreviation_zone(std::string_view word) {
  for (const Named& n : kNamed) {
    if (ascii_iequal(word, n.abbrev)) return std::string_view(n.zone);
  }
  return std::nullopt;
}

}  // namespace dz::jsonpath
