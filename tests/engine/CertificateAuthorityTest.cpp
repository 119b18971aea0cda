#include "CertificateAuthority.h"
#include "HttpsSettings.h"
#include "Wait.h"

#include <QDir>
#include <QFile>
#include <QSslConfiguration>
#include <QSslServer>
#include <QSslSocket>
#include <QTemporaryDir>

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include <functional>

#include <sys/stat.h>

namespace {

QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

void writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// OpenSSL's own verdict on a server certificate, with nothing but our CA trusted and the name
// taken from the SAN only.
int verify(X509 *leaf, X509 *ca, const QString &name, bool isAddress)
{
    X509_STORE *store = X509_STORE_new();
    X509_STORE_add_cert(store, ca);
    X509_STORE_CTX *context = X509_STORE_CTX_new();
    X509_STORE_CTX_init(context, store, leaf, nullptr);
    X509_VERIFY_PARAM *param = X509_STORE_CTX_get0_param(context);
    X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_X509_STRICT);
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    const QByteArray text = name.toLatin1();
    if (isAddress)
        X509_VERIFY_PARAM_set1_ip_asc(param, text.constData());
    else
        X509_VERIFY_PARAM_set1_host(param, text.constData(), 0);
    const int result = X509_verify_cert(context) == 1 ? X509_V_OK : X509_STORE_CTX_get_error(context);
    X509_STORE_CTX_free(context);
    X509_STORE_free(store);
    return result;
}

int daysBetween(const ASN1_TIME *from, const ASN1_TIME *to)
{
    int days = 0;
    int seconds = 0;
    ASN1_TIME_diff(&days, &seconds, from, to);
    return days;
}

int mode(const QString &path)
{
    struct stat status {
    };
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? static_cast<int>(status.st_mode & 0777)
                                                                     : -1;
}

bool isCritical(X509 *certificate, int nid)
{
    return X509_EXTENSION_get_critical(X509_get_ext(certificate, X509_get_ext_by_NID(certificate, nid, -1)))
        == 1;
}

class CertificateAuthorityTest : public testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(ca.load(&why)) << why.toStdString(); }

    QTemporaryDir dir;
    CertificateAuthority ca { dir.path(), 2 };
    QString why;
};

TEST_F(CertificateAuthorityTest, CaIsMarkedAndProtectedAsACa)
{
    X509 *cert = ca.x509();
    EXPECT_TRUE(X509_get_extension_flags(cert) & EXFLAG_CA);
    EXPECT_TRUE(isCritical(cert, NID_basic_constraints));
    EXPECT_EQ(X509_get_key_usage(cert), static_cast<uint32_t>(KU_KEY_CERT_SIGN | KU_CRL_SIGN));
    EXPECT_TRUE(isCritical(cert, NID_key_usage));
    EXPECT_NE(X509_get0_subject_key_id(cert), nullptr);
    EXPECT_GE(daysBetween(X509_get0_notBefore(cert), X509_get0_notAfter(cert)), 3650);
    EXPECT_EQ(mode(ca.keyPath()), 0600);
    EXPECT_EQ(mode(QFileInfo(ca.keyPath()).path()), 0700);

    // Guards against a CA made anew at every start, which would undo the user's trust in it.
    CertificateAuthority again(dir.path());
    ASSERT_TRUE(again.load(&why)) << why.toStdString();
    EXPECT_EQ(again.certificate(), ca.certificate());
}

TEST_F(CertificateAuthorityTest, LeavesVerifyForTheirHostOnly)
{
    const QString longName = QStringLiteral("a").repeated(60) + QStringLiteral(".example.test");
    struct Row {
        const char *name;
        QString host;
        QString verifiedAs;
        bool isAddress;
    } rows[] = {
        { "dns name", QStringLiteral("www.example.test"), QStringLiteral("www.example.test"), false },
        { "case and root dot", QStringLiteral("WWW.Example.TEST."), QStringLiteral("www.example.test"),
            false },
        { "ipv4 literal", QStringLiteral("127.0.0.1"), QStringLiteral("127.0.0.1"), true },
        { "ipv6 literal in brackets", QStringLiteral("[::1]"), QStringLiteral("::1"), true },
        { "too long for a common name", longName, longName, false },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const auto leaf = ca.leafFor(row.host, &why);
        ASSERT_TRUE(leaf) << why.toStdString();
        X509 *cert = leaf->x509.get();
        EXPECT_EQ(verify(cert, ca.x509(), row.verifiedAs, row.isAddress), X509_V_OK);
        EXPECT_NE(verify(cert, ca.x509(), QStringLiteral("other.test"), false), X509_V_OK);
        EXPECT_TRUE(X509_get_extended_key_usage(cert) == XKU_SSL_SERVER);
        EXPECT_GE(daysBetween(X509_get0_notBefore(cert), nullptr), 1);
        EXPECT_LT(daysBetween(X509_get0_notBefore(cert), X509_get0_notAfter(cert)), 398);
        EXPECT_EQ(X509_check_private_key(cert, leaf->privateKey.get()), 1);
    }
}

TEST_F(CertificateAuthorityTest, CacheKeepsTheRecentLeavesAndRenewForgetsThem)
{
    const auto a = ca.leafFor(QStringLiteral("a.test"));
    const auto b = ca.leafFor(QStringLiteral("b.test"));
    ASSERT_TRUE(a && b);
    EXPECT_NE(
        ASN1_INTEGER_cmp(X509_get0_serialNumber(a->x509.get()), X509_get0_serialNumber(b->x509.get())), 0);
    EXPECT_EQ(ca.leafFor(QStringLiteral("A.TEST")), a);
    // Guards against evicting the most recently used leaf instead of the least.
    ca.leafFor(QStringLiteral("c.test"));
    EXPECT_EQ(ca.leafFor(QStringLiteral("a.test")), a);
    EXPECT_NE(ca.leafFor(QStringLiteral("b.test")), b);

    ASSERT_TRUE(ca.renew(&why)) << why.toStdString();
    const auto renewed = ca.leafFor(QStringLiteral("a.test"));
    ASSERT_TRUE(renewed);
    EXPECT_NE(renewed, a);
    EXPECT_EQ(verify(renewed->x509.get(), ca.x509(), QStringLiteral("a.test"), false), X509_V_OK);
}

TEST_F(CertificateAuthorityTest, RefusesWhatIsNotAHost)
{
    // Guards against a host smuggling a second name into the certificate.
    for (const char *host :
        { "", "a.test,DNS:evil.test", "a test", "a..test", "*.test", "caf\xc3\xa9.test" }) {
        SCOPED_TRACE(host);
        EXPECT_FALSE(ca.leafFor(QString::fromUtf8(host), &why));
    }
}

TEST_F(CertificateAuthorityTest, ExportsPemOrDerByTheFileEnding)
{
    for (const auto &[name, format] :
        { std::pair { "ca.pem", QSsl::Pem }, { "ca.crt", QSsl::Pem }, { "CA.CER", QSsl::Der } }) {
        SCOPED_TRACE(name);
        const QString path = dir.filePath(QString::fromLatin1(name));
        ASSERT_TRUE(ca.exportCertificate(path, &why)) << why.toStdString();
        EXPECT_EQ(QSslCertificate(fileBytes(path), format), ca.certificate());
    }
}

TEST_F(CertificateAuthorityTest, BrokenCaIsReportedAndLeftAlone)
{
    QTemporaryDir otherDir;
    CertificateAuthority other(otherDir.path());
    ASSERT_TRUE(other.load());
    const QString certPath = ca.certificatePath();
    const QString keyPath = ca.keyPath();
    const QByteArray goodCert = fileBytes(certPath);
    const QByteArray goodKey = fileBytes(keyPath);

    struct Row {
        const char *name;
        std::function<void()> breakIt;
        const char *expected;
    } rows[] = {
        { "damaged certificate", [&] { writeBytes(certPath, goodCert.left(200)); }, "damaged" },
        { "damaged key", [&] { writeBytes(keyPath, "-----BEGIN PRIVATE KEY-----\nAAAA\n"); }, "damaged" },
        { "key of another CA", [&] { writeBytes(keyPath, fileBytes(other.keyPath())); }, "does not belong" },
        { "key readable by others",
            [&] { QFile::setPermissions(keyPath, QFile::ReadOwner | QFile::ReadOther); }, "other users" },
        { "key missing", [&] { QFile::remove(keyPath); }, "no key file" },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        writeBytes(certPath, goodCert);
        writeBytes(keyPath, goodKey);
        QFile::setPermissions(keyPath, QFile::ReadOwner | QFile::WriteOwner);
        row.breakIt();
        const QByteArray brokenCert = fileBytes(certPath);
        const QByteArray brokenKey = fileBytes(keyPath);

        CertificateAuthority broken(dir.path());
        EXPECT_FALSE(broken.load(&why));
        EXPECT_TRUE(why.contains(QString::fromLatin1(row.expected))) << why.toStdString();
        EXPECT_FALSE(broken.leafFor(QStringLiteral("a.test")));
        EXPECT_EQ(fileBytes(certPath), brokenCert);
        EXPECT_EQ(fileBytes(keyPath), brokenKey);

        ASSERT_TRUE(broken.renew(&why)) << why.toStdString();
        CertificateAuthority renewed(dir.path());
        EXPECT_TRUE(renewed.load(&why)) << why.toStdString();
        EXPECT_NE(fileBytes(certPath), goodCert);
    }
}

// A TLS server presenting a leaf, and a Qt client trusting only the exported CA file.
TEST_F(CertificateAuthorityTest, HandshakeSucceedsWithTheExportedCa)
{
    const QString exported = dir.filePath(QStringLiteral("exported.pem"));
    ASSERT_TRUE(ca.exportCertificate(exported));
    ASSERT_TRUE(QSslSocket::supportsSsl());
    struct Row {
        const char *name;
        QString leafHost;
        QString peerName;
        bool trusted;
    } rows[] = {
        { "host name", QStringLiteral("localhost"), QStringLiteral("localhost"), true },
        { "ip address", QStringLiteral("127.0.0.1"), QString(), true },
        { "leaf of another host", QStringLiteral("other.test"), QStringLiteral("localhost"), false },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const auto leaf = ca.leafFor(row.leafHost);
        ASSERT_TRUE(leaf);
        QSslServer server;
        QSslConfiguration serverConfig = QSslConfiguration::defaultConfiguration();
        serverConfig.setLocalCertificateChain(leaf->chain);
        serverConfig.setPrivateKey(leaf->key);
        server.setSslConfiguration(serverConfig);
        ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));

        QSslSocket client;
        QSslConfiguration clientConfig = QSslConfiguration::defaultConfiguration();
        clientConfig.setCaCertificates(QSslCertificate::fromPath(exported));
        client.setSslConfiguration(clientConfig);
        QList<QSslError> errors;
        QObject::connect(
            &client, &QSslSocket::sslErrors, &client, [&](const QList<QSslError> &e) { errors = e; });
        client.connectToHostEncrypted(QStringLiteral("127.0.0.1"), server.serverPort(), row.peerName);
        waitFor(
            [&] {
                return client.isEncrypted() || !errors.isEmpty()
                    || client.state() == QAbstractSocket::UnconnectedState;
            },
            10000);
        EXPECT_EQ(client.isEncrypted(), row.trusted);
        EXPECT_EQ(errors.isEmpty(), row.trusted);
        client.abort();
    }
}

TEST(HttpsSettingsTest, ReadsTheFileAsWrittenByHandOrMissing)
{
    QTemporaryDir dir;
    struct Row {
        const char *name;
        const char *text; // nullptr: no file
        HttpsSettings expected;
    } rows[] = {
        { "missing file", nullptr, {} },
        { "written by hand",
            "Enabled=true\nNeverDecrypt=bank.test, *.corp.test\nExtraTrustedCA=/etc/extra.pem\n",
            { true, { QStringLiteral("bank.test"), QStringLiteral("*.corp.test") },
                QStringLiteral("/etc/extra.pem") } },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const QString path = dir.filePath(QString::fromLatin1(row.name) + QStringLiteral(".ini"));
        if (row.text)
            writeBytes(path, row.text);
        const HttpsSettings read = HttpsSettings::load(path);
        EXPECT_EQ(read.enabled, row.expected.enabled);
        EXPECT_EQ(read.neverDecryptHosts, row.expected.neverDecryptHosts);
        EXPECT_EQ(read.extraTrustedCA, row.expected.extraTrustedCA);
    }
}

TEST(HttpsSettingsTest, RoundTripsEveryList)
{
    QTemporaryDir dir;
    const QStringList lists[] = { {}, { QStringLiteral("one.test") },
        { QStringLiteral("a,b.test"), QStringLiteral(" spaced "), QStringLiteral("\"quoted\""),
            QStringLiteral("*.x.test") } };
    for (const QStringList &list : lists) {
        SCOPED_TRACE(list.join(QLatin1Char('|')).toStdString());
        const HttpsSettings written { true, list, QStringLiteral("C:\\certs\\a, b.pem") };
        const QString path = dir.filePath(QString::number(list.size()) + QStringLiteral(".ini"));
        ASSERT_TRUE(written.save(path));
        const HttpsSettings read = HttpsSettings::load(path);
        EXPECT_EQ(read.enabled, written.enabled);
        EXPECT_EQ(read.neverDecryptHosts, written.neverDecryptHosts);
        EXPECT_EQ(read.extraTrustedCA, written.extraTrustedCA);
    }
}

TEST(HttpsSettingsTest, NeverDecryptMatchesNamesAndSubdomainPatterns)
{
    HttpsSettings settings;
    settings.neverDecryptHosts = { QStringLiteral("Example.com"), QStringLiteral("*.example.ORG"),
        QStringLiteral(" [::1] "), QStringLiteral("*."), QString() };
    const struct {
        const char *host;
        bool expected;
    } rows[] = {
        { "example.com", true },
        { "EXAMPLE.COM.", true },
        { "www.example.com", false },
        { "a.example.org", true },
        { "a.b.example.org", true },
        { "example.org", false },
        { "badexample.org", false },
        { "::1", true },
        { "[::1]", true },
        { "org", false },
        { "", false },
    };
    for (const auto &row : rows)
        EXPECT_EQ(settings.neverDecrypt(QString::fromLatin1(row.host)), row.expected) << row.host;
}

} // namespace
