// Measures the generated codecs against rpcgen's codecs of the same schemas over libtirpc, in one
// run: encode, decode with free, and the sizing pass against libtirpc's xdr_sizeof, for a device
// list of 10,000 devices, a drive read of 1 MiB (one 4-byte word per byte) and a generic message
// of three 1 KiB texts. Prints the operations per second of each and the ratio to the anchor
// (above 1.0: faster than rpcgen's codec).
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "RpcgenAnchor.h"
#include "common/RatioReporter.h"
#include "xdr/xdr_orv.h"
#include "xdrgen/KWRemoteExec.h"
#include "xdrgen/KwGLR.h"

namespace {

// One sample message on our side: the record decoded from the anchor's bytes, and our passes.
class Ours {
public:
    virtual ~Ours() = default;
    virtual bool Load(char* buf, unsigned length) = 0;
    virtual unsigned Encode(char* buf, unsigned size) = 0;
    virtual bool DecodeFree(char* buf, unsigned length) = 0;
    virtual size_t Size() = 0;
    virtual void Release() = 0;
};

template <typename T, bool_t (*Codec)(XDR*, T*)>
class OursOf : public Ours {
public:
    bool Load(char* buf, unsigned length) override { return Decode(&m_sample, buf, length); }

    unsigned Encode(char* buf, unsigned size) override
    {
        XDR xdrs;
        orv_xdrmem_create(&xdrs, buf, size, XDR_ENCODE);
        return Codec(&xdrs, &m_sample) ? xdr_getpos(&xdrs) : 0;
    }

    bool DecodeFree(char* buf, unsigned length) override
    {
        T record{};
        bool ok = Decode(&record, buf, length);
        Free(&record);
        return ok;
    }

    size_t Size() override
    {
        char base = 0;
        XDR xdrs;
        orv_xdr_sizing_create(&xdrs, &base);
        Codec(&xdrs, &m_sample);
        return orv_xdr_sizing_count(&xdrs);
    }

    void Release() override { Free(&m_sample); }

private:
    static bool Decode(T* record, char* buf, unsigned length)
    {
        XDR xdrs;
        orv_xdrmem_create(&xdrs, buf, length, XDR_DECODE);
        return Codec(&xdrs, record) && xdr_getpos(&xdrs) == length;
    }

    static void Free(T* record)
    {
        XDR xdrs;
        orv_xdrmem_create(&xdrs, nullptr, 0, XDR_FREE);
        Codec(&xdrs, record);
    }

    T m_sample{};
};

struct Message {
    const AnchorMessage* anchor;
    Ours* ours;
    std::vector<char> wire;     // the anchor's bytes of the sample
    std::vector<char> scratch;  // room for one more encoding
};

OursOf<KWExecGetVirtualDeviceListRsp, xdr_KWExecGetVirtualDeviceListRsp> g_devices;
OursOf<KWExecReadDataForDriveRsp, xdr_KWExecReadDataForDriveRsp> g_read;
OursOf<GenericMessage_t, xdr_GenericMessage_t> g_message;

std::vector<Message>& Messages()
{
    static std::vector<Message> messages = {
        {&anchor_device_list, &g_devices, {}, {}},
        {&anchor_read_data, &g_read, {}, {}},
        {&anchor_generic_message, &g_message, {}, {}},
    };
    return messages;
}

// Builds each sample, decodes it on our side from the anchor's bytes and checks that both sides
// write the same bytes and count the same size, before their speeds mean anything.
bool Prepare()
{
    for (Message& m : Messages()) {
        if (!m.anchor->setup()) {
            std::fprintf(stderr, "bench_xdr_codec: %s: no memory for the sample\n", m.anchor->name);
            return false;
        }
        unsigned long size = m.anchor->size();
        m.wire.resize(size + 64);
        m.scratch.resize(size + 64);
        unsigned length = m.anchor->encode(m.wire.data(), static_cast<unsigned>(m.wire.size()));
        m.wire.resize(length);
        bool same = length == size && m.ours->Load(m.wire.data(), length) &&
                    m.ours->Size() == length &&
                    m.ours->Encode(m.scratch.data(), static_cast<unsigned>(m.scratch.size())) ==
                        length &&
                    std::equal(m.wire.begin(), m.wire.end(), m.scratch.begin());
        if (!same) {
            std::fprintf(stderr, "bench_xdr_codec: %s: our codec and rpcgen's disagree\n",
                         m.anchor->name);
            return false;
        }
    }
    return true;
}

void Done()
{
    for (Message& m : Messages()) {
        m.ours->Release();
        m.anchor->teardown();
    }
}

enum class Pass { Encode, DecodeFree, Size };
const char* const kPassNames[] = {"encode", "decode+free", "size"};

void Run(benchmark::State& state, Message* m, Pass pass, bool anchor)
{
    auto size = static_cast<unsigned>(m->scratch.size());
    auto length = static_cast<unsigned>(m->wire.size());
    for (auto _ : state) {
        switch (pass) {
        case Pass::Encode:
            benchmark::DoNotOptimize(anchor ? m->anchor->encode(m->scratch.data(), size)
                                            : m->ours->Encode(m->scratch.data(), size));
            break;
        case Pass::DecodeFree:
            benchmark::DoNotOptimize(anchor ? m->anchor->decode_free(m->wire.data(), length)
                                            : m->ours->DecodeFree(m->wire.data(), length));
            break;
        case Pass::Size:
            benchmark::DoNotOptimize(anchor ? m->anchor->size() : m->ours->Size());
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * length);
}

std::string Named(const Message& m, Pass pass, bool anchor)
{
    std::string name = std::string(m.anchor->name) + " " + kPassNames[static_cast<int>(pass)];
    if (!anchor)
        return name + " ours";
    return name + (pass == Pass::Size ? " xdr_sizeof (anchor)" : " rpcgen (anchor)");
}

}  // namespace

int main(int argc, char** argv)
{
    if (!Prepare()) {
        Done();
        return 1;
    }
    const Pass passes[] = {Pass::Encode, Pass::DecodeFree, Pass::Size};
    for (Message& m : Messages()) {
        for (Pass pass : passes) {
            for (bool anchor : {true, false}) {
                benchmark::RegisterBenchmark(Named(m, pass, anchor).c_str(), Run, &m, pass,
                                             anchor)
                    ->Unit(benchmark::kMicrosecond)
                    ->Repetitions(5)
                    ->ReportAggregatesOnly(true);
            }
        }
    }

    benchmark::Initialize(&argc, argv);
    RatioReporter reporter("items_per_second", 1, "ops/s");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nMedian operations per second (ratio above 1.0: faster than the anchor):\n");
    for (const Message& m : Messages())
        for (Pass pass : passes)
            reporter.PrintRatio(Named(m, pass, false), Named(m, pass, true));
    benchmark::Shutdown();
    Done();
    return 0;
}
