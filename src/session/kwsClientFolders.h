#pragma once
// The two typed messages of the copy-folder whitelist, rows 130 and 131 of the session schema:
// thin views over NNMessageBase that name their fields. They add no data, so a list of either
// travels as a list of NNMessageBase and converts both ways by copy.
#include <cstdint>
#include <string>
#include <vector>

#include "messages/NNMessageBase.h"
#include "msggen/NNSessionFields.h"

namespace NNSession {

// One allowed folder set: its folders (each ending in one '/'), and the time in seconds since
// the epoch after which it is removed (0: permanent).
class kwsFolderWhitelist : public NNMessageBase {
public:
    kwsFolderWhitelist() : NNMessageBase(fields::kSubsystemIndex, fields::kwsFolderWhitelist::kMessageIndex) {}
    // A copy of a message of this row (another row throws KwException, as NNMessageBase does).
    explicit kwsFolderWhitelist(const NNMessageBase& other) : kwsFolderWhitelist() { NNMessageBase::operator=(other); }

    // The folders; an unset list reads as empty.
    static std::vector<std::string> folderPaths(const NNMessageBase& set)
    {
        namespace F = fields::kwsFolderWhitelist;
        const std::vector<std::string>* paths =
            set.getliststring_const(F::folderPaths_field, F::folderPaths_slot, F::kTagId, F::folderPaths_id);
        return paths != nullptr ? *paths : std::vector<std::string>();
    }
    static void setFolderPaths(NNMessageBase& set, const std::vector<std::string>& paths)
    {
        namespace F = fields::kwsFolderWhitelist;
        set.setliststring(F::folderPaths_field, F::folderPaths_slot, &paths, F::kTagId, F::folderPaths_id);
    }
    // Expiry times are unsigned 32-bit seconds.
    static uint32_t expiry(const NNMessageBase& set)
    {
        namespace F = fields::kwsFolderWhitelist;
        return static_cast<uint32_t>(set.getint64(F::expiry_slot, F::kTagId, F::expiry_id));
    }
    static void setExpiry(NNMessageBase& set, uint32_t value)
    {
        namespace F = fields::kwsFolderWhitelist;
        set.setint64(F::expiry_field, F::expiry_slot, static_cast<XML_INT64>(value), F::kTagId, F::expiry_id);
    }

    std::vector<std::string> get_folderPaths() const { return folderPaths(*this); }
    void set_folderPaths(const std::vector<std::string>& paths) { setFolderPaths(*this, paths); }
    uint32_t get_expiry() const { return expiry(*this); }
    void set_expiry(uint32_t value) { setExpiry(*this, value); }
};

// One whitelist entry: the source client (the peer that sends files; empty matches every
// source), the destination client (on whose behalf files are received; empty matches every
// destination) and the allowed folder sets of the pair.
class kwsClientFolders : public NNMessageBase {
public:
    kwsClientFolders() : NNMessageBase(fields::kSubsystemIndex, fields::kwsClientFolders::kMessageIndex) {}

    std::string get_srcClient() const
    {
        namespace F = fields::kwsClientFolders;
        return getstring(F::srcClient_field, F::srcClient_slot, F::kTagId, F::srcClient_id);
    }
    void set_srcClient(const std::string& name)
    {
        namespace F = fields::kwsClientFolders;
        setstring(F::srcClient_field, F::srcClient_slot, name, F::kTagId, F::srcClient_id);
    }
    std::string get_dstClient() const
    {
        namespace F = fields::kwsClientFolders;
        return getstring(F::dstClient_field, F::dstClient_slot, F::kTagId, F::dstClient_id);
    }
    void set_dstClient(const std::string& name)
    {
        namespace F = fields::kwsClientFolders;
        setstring(F::dstClient_field, F::dstClient_slot, name, F::kTagId, F::dstClient_id);
    }
    // The folder sets, null when the list is unset.
    const std::vector<NNMessageBase>* get_folders() const
    {
        namespace F = fields::kwsClientFolders;
        return getlistobject_const(F::folders_field, F::folders_slot, F::kTagId, F::folders_id);
    }
    // The live list, created empty (and marked set) when unset.
    std::vector<NNMessageBase>& folders()
    {
        namespace F = fields::kwsClientFolders;
        std::vector<NNMessageBase>*& list = getlistobject(F::folders_field, F::folders_slot, F::kTagId, F::folders_id, true);
        return *list;
    }
    // Appends a copy of set.
    void add_folders(const kwsFolderWhitelist& set) { folders().push_back(set); }
};

}  // namespace NNSession
