#pragma once
// The password encryption types: what form the text of a password field is in. The schema's enum
// PasswordEncryptType of the subsystem Annotation names them.
namespace Annotation {

enum PasswordEncryptType {
    UNKNOWN = 0,
    PLAIN_TEXT = 1,
    SESSION_ENCRYPTION = 2,
    KWPASSWORD_ENCRYPTION_VER1 = 3,
    KWPASSWORD_ENCRYPTION_VER2 = 4,
    KWPASSWORD_ENCRYPTION_VER3 = 5,
    PASS_THROUGH = 6,
    SESSION_PLUS_KWPASSWORD_VER2 = 7,
    SESSION_PLUS_KWPASSWORD_VER3 = 8,
    BASE64 = 9,
    KWPASSWORD_ENCRYPTION_VER5 = 10,
    KWPASSWORD_ENCRYPTION_VER8 = 11,
};

}  // namespace Annotation
