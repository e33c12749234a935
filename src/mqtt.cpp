/*
 * Stores the broker's host, port and topic prefix but opens no connection: Init and both forms of
 * Publish return false, and adding or removing a callback does nothing.
 */
#include "mqtt.h"

// Starts out null, so test it before use.
MosquittoClient* mqtt = nullptr;

MosquittoClient::MosquittoClient(const std::string& host, int port, const std::string& topicPrefix) :
    m_host(host), m_port(port), m_prefix(topicPrefix) {
}

MosquittoClient::~MosquittoClient() {
}

bool MosquittoClient::Publish(const std::string& topic, const std::string& data) {
    return false;
}

bool MosquittoClient::Publish(const std::string& topic, const int value) {
    return false;
}

void MosquittoClient::RegisterCallback(const std::string& topic) {
}

void MosquittoClient::RemoveCallback(const std::string& topic) {
}

void MosquittoClient::PrepareForShutdown() {
}

bool MosquittoClient::Init(const std::string& username, const std::string& password, const std::string& caFile) {
    return false;
}
