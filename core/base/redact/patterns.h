// The redaction patterns (internal to core/redact and its tests).
//
// A few patterns carry PCRE2 verbs, look-behinds or possessive quantifiers.
// Each such form finds exactly the matches of its plain form, but gives up
// on start positions that cannot begin a match, so that a long run of
// similar characters is scanned once instead of once per position. Without
// that, a megabyte of hex digits or of "a_a_a_…" takes minutes.
#pragma once

#include <array>
#include <string_view>

namespace corvandel::redact::patterns {

struct TokenShape {
  std::string_view label;
  std::string_view pattern;
};

// Vendor tokens use the literal prefixes each vendor documents.
inline constexpr std::array<TokenShape, 24> kTokenShapes{{
    // AI model providers' secret keys.
    {"api_key_prefix", R"(\bsk-[A-Za-z0-9_-]{16,}\b)"},
    {"api_key_prefix", R"((?i)\b[a-z0-9]{2,12}sk-[a-z0-9-]{16,}\b)"},
    // GitHub classic tokens: personal, OAuth, user-to-server, server-to-server, refresh.
    {"api_key_prefix", R"(\bgh[pousr]_[A-Za-z0-9]{20,}\b)"},
    {"api_key_prefix", R"(\bgithub_pat_[A-Za-z0-9_]{20,}\b)"},
    {"api_key_prefix", R"(\bglpat-[A-Za-z0-9_-]{20,}\b)"},
    {"api_key_prefix", R"(\bhf_[A-Za-z0-9]{20,}\b)"},
    {"api_key_prefix", R"(\bdop_v1_[a-fA-F0-9]{32,}\b)"},
    {"api_key_prefix", R"(\bya29\.[A-Za-z0-9_-]{20,}\b)"},
    {"api_key_prefix", R"(\b(?:AKIA|ASIA)[A-Z0-9]{16}\b)"},
    {"api_key_prefix", R"(\bxox[baprs]-[A-Za-z0-9-]{10,}\b)"},
    {"api_key_prefix", R"(\bAIza[A-Za-z0-9_-]{30,}\b)"},
    {"api_key_prefix", R"(\bnpm_[A-Za-z0-9]{20,}\b)"},
    {"api_key_prefix", R"(\b(?:sk|rk)_(?:live|test)_[A-Za-z0-9]{16,}\b)"},
    {"api_key_prefix", R"(\bsq0(?:atp|csp)-[A-Za-z0-9_-]{20,}\b)"},
    // Once the first part has run to the end of its run of characters,
    // every later start inside that run ends the same way.
    {"jwt", R"(\beyJ[A-Za-z0-9_-]{10,}+(*SKIP)\.[A-Za-z0-9_-]{10,}+\.[A-Za-z0-9_-]{10,}\b)"},
    {"auth_header", R"((?i)\b(?:Bearer|Basic)\s+[A-Za-z0-9._~+/-]{8,}=*)"},
    // A block without its closing marker means no later block can close.
    {"private_key",
     R"((?s)-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----(*COMMIT).*?-----END [A-Z0-9 ]*PRIVATE KEY-----)"},
    {"corvandel_key", R"(\bcvk_(?:op|tn|mc)_[0-9a-f]{12}_[0-9a-f]{64}\b)"},
    {"api_key_prefix", R"(\bxai-[A-Za-z0-9]{20,}\b)"},
    {"dsn", R"((?i)\bhttps?://[0-9a-f]{32}(?::[0-9a-f]{32})?@[a-z0-9.-]+(?::\d+)?/\d+\b)"},
    // Telegram bot tokens.
    {"api_key_prefix", R"(\b[0-9]{8,10}:AA[A-Za-z0-9_-]{33}\b)"},
    {"api_key_prefix", R"(\bSG\.[A-Za-z0-9_-]{16,32}\.[A-Za-z0-9_-]{16,64}\b)"},
    // Google OAuth refresh tokens: a boundary at the start only.
    {"api_key_prefix", R"(\b1//0[A-Za-z0-9_-]{30,})"},
    // People Data Labs keys, live and sandbox.
    {"api_key_prefix", R"(\bpdl_(?:live|sandbox)_[A-Za-z0-9_]{20,}\b)"},
}};

#define CORVANDEL_SECRET_WORDS                                                                            \
  "(?:api[_-]?key|access[_-]?token|auth[_-]?token|refresh[_-]?token|id[_-]?token|token|secret|client[_-]?" \
  "secret|password|passwd|private[_-]?key|credential|session[_-]?key)"
#define CORVANDEL_SECRET_VALUE R"(("[^"\r\n]*"|'[^'\r\n]*'|[^\s,;}&#]{4,}))"

// A key ends where its run of [a-z0-9_-] ends, so a match can only start
// where such a run (or a stretch of it after "__") starts, or where a
// secret word starts inside a word. Once a secret word has been followed
// to the key's end, every later start in the same key ends the same way.
inline constexpr std::string_view kSecretAssignment =
    R"((?i)((?:["']?(?:(?<![a-z0-9])(?<![a-z0-9][_-])(?:[a-z0-9]+[_-])*|(?<=[a-z0-9])))" CORVANDEL_SECRET_WORDS
    R"((?![a-z0-9])(?:[_-][a-z0-9]+)*+(*SKIP)["']?)\s*[:=]\s*))" CORVANDEL_SECRET_VALUE;

inline constexpr std::string_view kSecretFlag =
    R"((?i)(--(?:[a-z0-9]+[_-])*)" CORVANDEL_SECRET_WORDS R"((?![a-z0-9])(?:[_-][a-z0-9]+)*+(*SKIP)(?:=|\s+)))"
        CORVANDEL_SECRET_VALUE;

#undef CORVANDEL_SECRET_WORDS
#undef CORVANDEL_SECRET_VALUE

// The MySQL and MariaDB clients take the password glued to -p
// ("mysql -u root -pS3cret shop"); a -p alone asks for it instead. Case
// counts: -P is the port. Every word of the command line is taken whole,
// so a line without -p is scanned once.
inline constexpr std::string_view kMysqlPassword =
    R"((\b(?:mysql|mariadb)[a-z_-]*+(*SKIP)(?:[ \t]++[^\s]++)*?[ \t]++-p)("[^"\r\n]*"|'[^'\r\n]*'|[^\s"']++))";

// Leading white space is the same for every line start inside it.
inline constexpr std::string_view kHeaderLineAuth =
    R"((?im)^(\s*+(*SKIP)(?:authorization|proxy-authorization|x-api-key|x-auth-token)\s*:\s*).+$)";
inline constexpr std::string_view kHeaderLineCookie = R"((?im)^(\s*+(*SKIP)(?:cookie|set-cookie)\s*:\s*).+$)";

inline constexpr std::string_view kEmbeddedHeader =
    R"((?i)(\b(?:authorization|proxy-authorization|x-api-key|x-auth-token)\s*:\s*)(?:(?:Bearer|Basic|Token|ApiKey)\s+)?[^\s'"\\]+)";
inline constexpr std::string_view kEmbeddedCookie = R"((?i)(\b(?:cookie|set-cookie)\s*:\s*)[^'"\r\n]+)";

// Every start inside one scheme-like run reaches the same "://".
inline constexpr std::string_view kUrlCredentials =
    R"((?i)\b([a-z][a-z0-9+.-]*+(*SKIP)://)[^\s/:@]+:[^\s/@]+@)";
inline constexpr std::string_view kQueryToken =
    R"((?i)([?&](?:api[_-]?key|access[_-]?token|auth[_-]?token|token|secret|password)=)[^&#\s]+)";
inline constexpr std::string_view kRegistryToken = R"((?i)(//[\w.-]+/:_authToken=)[^\s]+)";

// Matched against one trimmed line at a time; case-sensitive.
inline constexpr std::string_view kEnvLine = R"(^(?:export\s+)?[A-Z][A-Z0-9_]{2,}=.{8,}$)";

}  // namespace corvandel::redact::patterns
