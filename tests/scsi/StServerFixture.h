#pragma once
// A storage host for server-mode sockets: the socket driver is loaded (a fixture "/proc/modules"),
// its nodes are FakeSockDriver's, whose shared memory comes from a fake data server process.
#include <memory>
#include <string>

#include "StSocketFixture.h"
#include "fakes/FakeDataServer.h"
#include "fakes/FakeSockDriver.h"

namespace scsitest {

class StServerFixture : public StSocketFixture {
protected:
    void SetUp() override
    {
        StSocketFixture::SetUp();
        const std::string root = Dir("root");
        Dir("root/proc");
        WriteText(root + "/proc/modules", "socket 16384 0 - Live 0x0\n");
        UXScsiSeam::setRootForTesting(root);
        SetString("Base", "dORVANTATEMPDIR", Dir("tmp"));
        m_server.reset(new kwtest::FakeDataServer(m_dir / "ds.sock"));
        m_driver.reset(new kwtest::FakeSockDriver(m_server->path()));
    }
    void TearDown() override
    {
        m_driver.reset();
        m_server.reset();
        StSocketFixture::TearDown();
    }

    // A server-mode socket on no data node yet (only the control node open).
    static std::unique_ptr<st_socket> ServerSocket() { return std::unique_ptr<st_socket>(new st_socket(-1, -1, 1)); }

    std::unique_ptr<kwtest::FakeDataServer> m_server;
    std::unique_ptr<kwtest::FakeSockDriver> m_driver;
};

}  // namespace scsitest
