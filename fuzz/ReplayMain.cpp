// The main of a fuzz target in the builds without libFuzzer: runs the target once on every file
// it is given, and on every file of every folder it is given (in name order, so a failure names
// the same input each time). Each input is copied into a buffer of exactly its size, as libFuzzer
// passes it, so that a read past its end is caught by the address sanitizer.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

bool IsDirectory(const std::string& path)
{
    struct stat status {};
    return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

std::vector<std::string> Inputs(const std::string& path)
{
    if (!IsDirectory(path))
        return {path};
    std::vector<std::string> files;
    if (DIR* dir = opendir(path.c_str())) {
        while (dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != ".." && !IsDirectory(path + "/" + name))
                files.push_back(path + "/" + name);
        }
        closedir(dir);
    }
    std::sort(files.begin(), files.end());
    return files;
}

bool Read(const std::string& path, std::vector<char>& bytes)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s FILE|FOLDER...\n", argv[0]);
        return 64;
    }
    if (LLVMFuzzerInitialize != nullptr)
        LLVMFuzzerInitialize(&argc, &argv);
    size_t count = 0;
    for (int i = 1; i < argc; ++i) {
        for (const std::string& path : Inputs(argv[i])) {
            std::vector<char> bytes;
            if (!Read(path, bytes)) {
                fprintf(stderr, "cannot read %s\n", path.c_str());
                return 66;
            }
            fprintf(stderr, "%s\n", path.c_str());
            // A buffer of the input's size and no more; an empty input still gets a valid pointer.
            std::unique_ptr<uint8_t[]> data(new uint8_t[bytes.empty() ? 1 : bytes.size()]);
            memcpy(data.get(), bytes.data(), bytes.size());
            LLVMFuzzerTestOneInput(data.get(), bytes.size());
            ++count;
        }
    }
    if (count == 0) {
        fprintf(stderr, "no input\n");
        return 66;
    }
    fprintf(stderr, "%zu inputs replayed\n", count);
    return 0;
}
