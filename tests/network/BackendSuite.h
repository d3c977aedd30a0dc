#pragma once
// One loopback backend for a whole suite of tests: started before its first test, stopped after its last. Each
// test begins with no scripted answers, an empty record and the identity service as it started.
#include <gtest/gtest.h>

#include "http/CurlHttpConnectionFactory.h"
#include "peers/BackendServer.h"

class BackendSuite : public ::testing::Test {
protected:
    // A suite whose clients also speak plain HTTP starts it from a SetUpTestSuite of its own.
    static void startBackend(bool plainHttp) {
        qavra_network::CurlHttpConnectionFactory::globalInitialize();
        backend = new qavra::test::BackendServer(plainHttp);
    }
    static void SetUpTestSuite() { startBackend(false); }
    static void TearDownTestSuite() {
        delete backend;
        backend = nullptr;
    }
    void SetUp() override {
        backend->clearScripts();
        backend->resetRecord();
        backend->resetIdentity();
    }

    static inline qavra::test::BackendServer* backend = nullptr;
};
