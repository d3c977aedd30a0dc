/*
 * Checks profile fields before they are sent and translates the service's validation messages into
 * the same set of error codes. validateProperty tests the length first and then, for e-mail and
 * password, a pattern. parseValidationErrorMessage walks through the marked fields of a message
 * and looks each code text up in a fixed table. Both are static and keep no state between calls.
 */
#include <regex>
#include <string_view>
#include <utility>

#include "facade/NetworkClientImpl.h"
#include "util/Logger.h"

namespace qavra_network {

namespace {

constexpr size_t MAX_PROPERTY_LENGTH = 255;

// Texts are compared whole and case-sensitively. Each appears once, so one field of a message adds
// at most one code.
const std::pair<std::string_view, ValidationErrorCode> SERVICE_CODES[] = {
    {"email_required", ValidationErrorCode::EMAIL_REQUIRED},
    {"email_wrong_length", ValidationErrorCode::EMAIL_WRONG_LENGTH},
    {"email_too_short", ValidationErrorCode::EMAIL_TOO_SHORT},
    {"email_too_long", ValidationErrorCode::EMAIL_TOO_LONG},
    {"email_invalid", ValidationErrorCode::EMAIL_INVALID},
    {"emails_must_match", ValidationErrorCode::EMAILS_MUST_MATCH},
    {"profile_required", ValidationErrorCode::PROFILE_REQUIRED},
    {"profile_not_allowed", ValidationErrorCode::PROFILE_NOT_ALLOWED},
    {"profile_id_must_be_0", ValidationErrorCode::PROFILE_ID_MUST_BE_0},
    {"profile_ids_must_match", ValidationErrorCode::PROFILE_IDS_MUST_MATCH},
    {"profile_invalid", ValidationErrorCode::PROFILE_INVALID},
    {"password_required", ValidationErrorCode::PASSWORD_REQUIRED},
    {"password_wrong_length", ValidationErrorCode::PASSWORD_WRONG_LENGTH},
    {"password_too_short", ValidationErrorCode::PASSWORD_TOO_SHORT},
    {"password_too_long", ValidationErrorCode::PASSWORD_TOO_LONG},
    {"password_invalid", ValidationErrorCode::PASSWORD_INVALID},
    {"password_mismatch", ValidationErrorCode::PASSWORD_MISMATCH},
    {"first_name_required", ValidationErrorCode::FIRST_NAME_REQUIRED},
    {"first_name_wrong_length", ValidationErrorCode::FIRST_NAME_WRONG_LENGTH},
    {"first_name_too_short", ValidationErrorCode::FIRST_NAME_TOO_SHORT},
    {"first_name_too_long", ValidationErrorCode::FIRST_NAME_TOO_LONG},
    {"last_name_required", ValidationErrorCode::LAST_NAME_REQUIRED},
    {"last_name_wrong_length", ValidationErrorCode::LAST_NAME_WRONG_LENGTH},
    {"last_name_too_short", ValidationErrorCode::LAST_NAME_TOO_SHORT},
    {"last_name_too_long", ValidationErrorCode::LAST_NAME_TOO_LONG},
};

// Both limits are inclusive, so 255 passes and 256 is too long. The size is in bytes: a letter
// that takes two bytes in UTF-8 counts twice.
ValidationErrorCode checkLength(const std::string& value, size_t minimum, ValidationErrorCode tooShort,
                                ValidationErrorCode tooLong) {
    if (value.size() < minimum) return tooShort;
    if (value.size() > MAX_PROPERTY_LENGTH) return tooLong;
    return ValidationErrorCode::NONE;
}

}  // namespace

ValidationErrorCode NetworkClientImpl::validateProperty(ProfileProperties property, const std::string& value) {
    switch (property) {
        case ProfileProperties::EMAIL: {
            auto code =
                checkLength(value, 6, ValidationErrorCode::EMAIL_TOO_SHORT, ValidationErrorCode::EMAIL_TOO_LONG);
            if (code != ValidationErrorCode::NONE) return code;
            const std::regex pattern(
                R"(^[_A-Za-z0-9-\+]+(\.[_A-Za-z0-9-\+]+)*@[A-Za-z0-9-]+(\.[A-Za-z0-9]+)*(\.[A-Za-z]{2,})$)");
            return std::regex_match(value, pattern) ? ValidationErrorCode::NONE : ValidationErrorCode::EMAIL_INVALID;
        }
        case ProfileProperties::PASSWORD: {
            auto code =
                checkLength(value, 8, ValidationErrorCode::PASSWORD_TOO_SHORT, ValidationErrorCode::PASSWORD_TOO_LONG);
            if (code != ValidationErrorCode::NONE) return code;
            // The look-aheads demand a digit, an ASCII letter and no white space anywhere:
            // "abcd1234" passes, "abcd 1234" does not.
            const std::regex pattern(R"(^((?=.*[0-9])(?=.*[A-Za-z])(?=\S+$).{8,255})$)");
            return std::regex_match(value, pattern) ? ValidationErrorCode::NONE : ValidationErrorCode::PASSWORD_INVALID;
        }
        case ProfileProperties::FIRST_NAME:
            // With a minimum of 1, only an empty name is too short.
            return checkLength(value, 1, ValidationErrorCode::FIRST_NAME_TOO_SHORT,
                               ValidationErrorCode::FIRST_NAME_TOO_LONG);
        case ProfileProperties::LAST_NAME:
            return checkLength(value, 1, ValidationErrorCode::LAST_NAME_TOO_SHORT,
                               ValidationErrorCode::LAST_NAME_TOO_LONG);
    }
    // Reached only by a property without a case above, which then counts as valid.
    return ValidationErrorCode::NONE;
}

// Returns codes in message order, repeats included, and never an empty list. Texts missing from
// the table are skipped without notice as long as another one is recognised.
std::list<ValidationErrorCode> NetworkClientImpl::parseValidationErrorMessage(const std::string& errorMessage) {
    static const std::string START_MARKER = "[PARAMETER]\r";
    static const std::string FIELD_END = "]\r";
    std::list<ValidationErrorCode> codes;
    size_t from = 0;
    while (true) {
        const size_t start = errorMessage.find(START_MARKER, from);
        if (start == std::string::npos) break;
        // Finds the end of the marker itself, which contains this sequence, so it cannot fail. The
        // search for the end of the name then starts one character further on.
        const size_t markerEnd = errorMessage.find(FIELD_END, start);
        const size_t nameEnd = errorMessage.find(FIELD_END, markerEnd + 1);
        if (nameEnd == std::string::npos) break;
        const size_t codeEnd = errorMessage.find(FIELD_END, nameEnd + 1);
        // The 3 skips "]", "\r" and the opening character of the next field; the check keeps the
        // length below from wrapping around. In "[PARAMETER]\r[email]\r[email_invalid]\r" nameEnd
        // is 18 and codeEnd 34, so the text starts at 21 and has 34 - 18 - 3 = 13 characters.
        if (codeEnd != std::string::npos && codeEnd >= nameEnd + 3) {
            const std::string_view text(errorMessage.data() + nameEnd + 3, codeEnd - nameEnd - 3);
            for (const auto& [serviceText, code] : SERVICE_CODES) {
                if (serviceText == text) codes.push_back(code);
            }
        }
        // Continues from the end of the name, not of the code: if the code field is missing and
        // another marker follows directly, that marker is still found. The position grows on each
        // pass, so the loop ends.
        from = nameEnd;
    }
    if (codes.empty()) {
        Logger::error("Could not parse error_message string: %s", errorMessage.c_str());
        codes.push_back(ValidationErrorCode::UNKNOWN);
    }
    return codes;
}

}  // namespace qavra_network
