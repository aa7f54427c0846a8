#pragma once
#include <sys/types.h>

#include <ctime>
#include <string>

// What a file's inode looked like when it was recorded, and the operation that puts a property
// back. The directory reader of the foundation runs reset() on the preservers attached to it when
// it is destroyed, and then deletes them.
class InodePropPreserverImpl {
public:
    virtual ~InodePropPreserverImpl() {}
    // Puts the preserved property back; 0 on success.
    virtual int reset() = 0;
    // The file's name.
    virtual std::string getname() = 0;
    // 0 when the file's status was read when it was recorded.
    virtual int getstatresult() = 0;
    virtual time_t getatime() = 0;
    virtual time_t getmtime() = 0;
    virtual uid_t getinodeuid() = 0;
    virtual mode_t getmode() = 0;
};

// A preserver made of another one, which it owns and forwards every operation to. Without an
// inner preserver, reset() and getstatresult() answer -1 and the getters give empty values.
class InodePropPreserver : public InodePropPreserverImpl {
public:
    explicit InodePropPreserver(InodePropPreserverImpl* inner);
    // Deletes the inner preserver.
    ~InodePropPreserver() override;
    InodePropPreserver(const InodePropPreserver&) = delete;
    InodePropPreserver& operator=(const InodePropPreserver&) = delete;

    int reset() override;
    std::string getname() override;
    int getstatresult() override;
    time_t getatime() override;
    time_t getmtime() override;
    uid_t getinodeuid() override;
    mode_t getmode() override;

private:
    InodePropPreserverImpl* m_inner;
};

// Puts the file's access and modification times back when reset, and resets itself when it goes
// out of scope.
class AMTimePreserver : public InodePropPreserver {
public:
    explicit AMTimePreserver(InodePropPreserverImpl* inner);
    ~AMTimePreserver() override;

    // Resets the inner preserver; when the times were recorded, sets them on the file once and
    // returns utime's result (0 or -1), else returns getstatresult().
    int reset() override;
};
