#pragma once
#include <cstdint>
#include <string>

#include "QavraNetwork/LocalDeviceRecords.h"
#include "QavraNetwork/LogLevel.h"

namespace qavra_network {

// The options of initialize_qavra_network; a plain value, copied whole by the client at initialisation.
class NetworkClientOptions {
public:
    void setSkipSslCertificateCheck(bool value) { skipSslCertificateCheck = value; }
    bool shouldSkipSslCertificateCheck() const { return skipSslCertificateCheck; }
    // Overall limits of one request and of one upload. 0 means no limit at all: a backend that stops answering
    // then holds a request worker until the client shuts down.
    void setTimeoutInSeconds(unsigned long value) { timeoutInSeconds = value; }
    unsigned long getTimeoutInSeconds() const { return timeoutInSeconds; }
    void setUploadTimeoutInSeconds(unsigned long value) { uploadTimeoutInSeconds = value; }
    unsigned long getUploadTimeoutInSeconds() const { return uploadTimeoutInSeconds; }
    void setTcpReconnectionDelayInSeconds(unsigned long value) { tcpReconnectionDelayInSeconds = value; }
    unsigned long getTcpReconnectionDelayInSeconds() const { return tcpReconnectionDelayInSeconds; }
    void setLogLevel(LogLevel value) { logLevel = value; }
    LogLevel getLogLevel() const { return logLevel; }
    void setHttpOnly(bool value) { httpOnly = value; }
    bool isHttpOnly() const { return httpOnly; }
    void setGameSemanticVersion(const std::string& value) { gameSemanticVersion = value; }
    const std::string& getGameSemanticVersion() const { return gameSemanticVersion; }
    void setPhoneAddressHost(const std::string& value) { phoneAddressHost = value; }
    const std::string& getPhoneAddressHost() const { return phoneAddressHost; }
    void setPhoneAddressPort(unsigned int value) { phoneAddressPort = value; }
    unsigned int getPhoneAddressPort() const { return phoneAddressPort; }
    // Base64 text of the companion link's key; a secret, never logged.
    void setPhoneAddressSecret(const std::string& value) { phoneAddressSecret = value; }
    const std::string& getPhoneAddressSecret() const { return phoneAddressSecret; }
    void setPhoneAddressPlayerId(long long value) { phoneAddressPlayerId = value; }
    long long getPhoneAddressPlayerId() const { return phoneAddressPlayerId; }
    void setVopServerConfig(const VopServerConfig& value) { vopServerConfig = value; }
    VopServerConfig getVopServerConfig() const { return vopServerConfig; }

private:
    bool skipSslCertificateCheck = false;
    unsigned long timeoutInSeconds = 20;
    unsigned long uploadTimeoutInSeconds = 300;
    unsigned long tcpReconnectionDelayInSeconds = 5;
    LogLevel logLevel = LogLevel::Info;
    bool httpOnly = false;
    std::string gameSemanticVersion;
    std::string phoneAddressHost;
    unsigned int phoneAddressPort = 0;
    std::string phoneAddressSecret;
    long long phoneAddressPlayerId = 0;
    VopServerConfig vopServerConfig;
};

// Passed to the log-in functions; a value-initialised record is an ordinary log-in.
struct LoginOptions {
    bool noLogIn = false;
    bool useComputedEconomyConfig = false;
    bool recomputeEconomyConfig = false;
    bool forceSimultaneousLogin = false;
    uint32_t xpTableVersion = 0;
};

}  // namespace qavra_network
