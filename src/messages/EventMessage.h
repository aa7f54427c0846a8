#pragma once
// The event-message pair of the schema subsystem Common (index 20): an event's message id with its
// typed arguments, each carried as decimal text with its kind and its place in the argument list.
// Both are plain typed messages (no members of their own), so a list<object> field holds them as
// NNMessageBase values and they convert back without loss.
#include <string>
#include <vector>

#include "messages/NNMessageBase.h"

namespace Common {

// The kinds of an argument's value (the enum EventArgumentType).
enum EventArgumentType {
    INT = 0,
    LONG = 1,
    LONGLONG = 2,
    STRING = 3,
    UINT = 4,
    ULONG = 5,
    ULONGLONG = 6,
};

// One argument: its 0-based position, its kind (default STRING) and its value as text.
class EventArgument : public NNMessageBase {
public:
    EventArgument();
    // A copy of a message of this row (as a list<object> field holds it).
    explicit EventArgument(const NNMessageBase& message) : NNMessageBase(message) {}

    int get_position() const;
    void set_position(int position);
    int get_type() const;
    void set_type(int type);
    std::string get_data() const;
    // Keeps every byte of data, NULs included.
    void set_data(const std::string& data);
    // The same on an argument held as a plain message (a list element). A copy of a message keeps
    // a string only up to its first NUL, so a copied argument's data is set again this way.
    static void setData(NNMessageBase& argument, const std::string& data);
    // Every byte of the data of an argument held as a plain message.
    static std::string getData(const NNMessageBase& argument);
};

// An event: its message id and, when it has any, the list of its arguments.
class EventMessage : public NNMessageBase {
public:
    EventMessage();
    explicit EventMessage(const NNMessageBase& message) : NNMessageBase(message) {}

    int get_messageId() const;
    void set_messageId(int id);
    // The live argument list, created when absent (and then marked set when markSet).
    std::vector<NNMessageBase>*& get_arguments(bool markSet);
    // The argument list, or null when the message has none.
    const std::vector<NNMessageBase>* get_arguments_const() const;
    bool isSet_arguments() const;
};

}  // namespace Common
