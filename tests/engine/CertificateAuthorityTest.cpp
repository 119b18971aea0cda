#include "CertificateAuthority.h"
#include "HttpsSettings.h"
#include "TestFolder.h"

#include <QFile>
#include <QTemporaryDir>

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include <sys/stat.h>

namespace {

using namespace Qt::StringLiterals;

int mode(const QString &path)
{
    struct stat status = {};
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? int(status.st_mode & 0777) : -1;
}

int daysBetween(const ASN1_TIME *from, const ASN1_TIME *to)
{
    int days = 0, seconds = 0;
    ASN1_TIME_diff(&days, &seconds, from, to);
    return days;
}

// OpenSSL's own verdict on a server certificate, with nothing but our CA trusted and the name
// taken from the SAN only.
int verify(X509 *leaf, X509 *ca, const char *name)
{
    const std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
    const std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> context(
        X509_STORE_CTX_new(), X509_STORE_CTX_free);
    X509_STORE_add_cert(store.get(), ca);
    X509_STORE_CTX_init(context.get(), store.get(), leaf, nullptr);
    X509_VERIFY_PARAM *param = X509_STORE_CTX_get0_param(context.get());
    X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_X509_STRICT);
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    if (X509_VERIFY_PARAM_set1_ip_asc(param, name) != 1)
        X509_VERIFY_PARAM_set1_host(param, name, 0);
    return X509_verify_cert(context.get()) == 1 ? X509_V_OK : X509_STORE_CTX_get_error(context.get());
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
    // CA:TRUE, its critical mark and the key identifier are checked by every strict leaf verify.
    EXPECT_TRUE(
        X509_EXTENSION_get_critical(X509_get_ext(cert, X509_get_ext_by_NID(cert, NID_key_usage, -1))));
    EXPECT_GE(daysBetween(X509_get0_notBefore(cert), X509_get0_notAfter(cert)), 3650);
    EXPECT_EQ(std::pair(mode(ca.keyPath()), mode(dir.filePath(u"ca"_s))), std::pair(0600, 0700));

    // Guards against a CA made anew at every start, which would undo the user's trust in it.
    CertificateAuthority again(dir.path());
    ASSERT_TRUE(again.load(&why)) << why.toStdString();
    EXPECT_EQ(again.certificate(), ca.certificate());
}

TEST_F(CertificateAuthorityTest, LeavesVerifyForTheirHostOnlyAndTheRecentOnesAreKeptUntilRenewal)
{
    const QByteArray longName = QByteArray(60, 'a') + ".example.test"; // too long for a common name
    const std::pair<const char *, const char *> rows[] = { { "www.example.test", "www.example.test" },
        { "WWW.Example.TEST.", "www.example.test" }, { "127.0.0.1", "127.0.0.1" }, { "[::1]", "::1" },
        { longName.constData(), longName.constData() } };
    for (const auto &[host, verifiedAs] : rows) {
        SCOPED_TRACE(host);
        const auto leaf = ca.leafFor(QString::fromLatin1(host), &why);
        ASSERT_TRUE(leaf) << why.toStdString();
        X509 *cert = leaf->x509.get();
        EXPECT_EQ(verify(cert, ca.x509(), verifiedAs), X509_V_OK);
        EXPECT_NE(verify(cert, ca.x509(), "other.test"), X509_V_OK);
        EXPECT_EQ(X509_get_extended_key_usage(cert), uint32_t(XKU_SSL_SERVER));
        EXPECT_GE(daysBetween(X509_get0_notBefore(cert), nullptr), 1);
        EXPECT_LT(daysBetween(X509_get0_notBefore(cert), X509_get0_notAfter(cert)), 398);
        EXPECT_EQ(X509_check_private_key(cert, leaf->privateKey.get()), 1);
    }
    // Guards against a host smuggling a second name into the certificate.
    for (const char *host : { "", "a.test,DNS:evil.test", "a test", "a..test", "*.test", "caf\xc3\xa9.test" })
        EXPECT_FALSE(ca.leafFor(QString::fromUtf8(host))) << host;

    const auto a = ca.leafFor(u"a.test"_s);
    const auto b = ca.leafFor(u"b.test"_s);
    ASSERT_TRUE(a && b);
    EXPECT_NE(
        ASN1_INTEGER_cmp(X509_get0_serialNumber(a->x509.get()), X509_get0_serialNumber(b->x509.get())), 0);
    EXPECT_EQ(ca.leafFor(u"A.TEST"_s), a);
    // Guards against evicting the most recently used leaf instead of the least.
    ca.leafFor(u"c.test"_s);
    EXPECT_EQ(ca.leafFor(u"a.test"_s), a);
    EXPECT_NE(ca.leafFor(u"b.test"_s), b);

    ASSERT_TRUE(ca.renew(&why)) << why.toStdString();
    const auto renewed = ca.leafFor(u"a.test"_s);
    ASSERT_TRUE(renewed && renewed != a);
    EXPECT_EQ(verify(renewed->x509.get(), ca.x509(), "a.test"), X509_V_OK);
}

TEST_F(CertificateAuthorityTest, BrokenCaIsReportedAndLeftAlone)
{
    QTemporaryDir otherDir;
    CertificateAuthority other(otherDir.path());
    ASSERT_TRUE(other.load());
    const QString certPath = ca.certificatePath(), keyPath = ca.keyPath();
    const QByteArray goodCert = fileBytes(certPath), goodKey = fileBytes(keyPath);
    const std::tuple<const char *, std::function<void()>, const char *> rows[] = {
        { "damaged certificate", [&] { writeBytes(certPath, goodCert.left(200)); }, "damaged" },
        { "damaged key", [&] { writeBytes(keyPath, "-----BEGIN PRIVATE KEY-----\nAAAA\n"); }, "damaged" },
        { "key of another CA", [&] { writeBytes(keyPath, fileBytes(other.keyPath())); }, "does not belong" },
        { "key readable by others",
            [&] { QFile::setPermissions(keyPath, QFile::ReadOwner | QFile::ReadOther); }, "other users" },
        { "key missing", [&] { QFile::remove(keyPath); }, "no key file" },
    };
    for (const auto &[name, breakIt, expected] : rows) {
        SCOPED_TRACE(name);
        writeBytes(certPath, goodCert);
        writeBytes(keyPath, goodKey);
        QFile::setPermissions(keyPath, QFile::ReadOwner | QFile::WriteOwner);
        breakIt();
        const QByteArray brokenFiles = fileBytes(certPath) + fileBytes(keyPath);

        CertificateAuthority broken(dir.path());
        EXPECT_FALSE(broken.load(&why));
        EXPECT_TRUE(why.contains(QString::fromLatin1(expected))) << why.toStdString();
        EXPECT_EQ(fileBytes(certPath) + fileBytes(keyPath), brokenFiles);

        ASSERT_TRUE(broken.renew(&why)) << why.toStdString();
        EXPECT_TRUE(CertificateAuthority(dir.path()).load(&why)) << why.toStdString();
        EXPECT_NE(fileBytes(certPath), goodCert);
    }
}

TEST(HttpsSettingsTest, ReadsWhatWasSavedOrWrittenByHandAndMatchesNeverDecryptHosts)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(u"https.ini"_s);
    writeBytes(path, "Enabled=true\nNeverDecrypt=bank.test, *.corp.test\nExtraTrustedCA=/etc/x.pem\n");
    EXPECT_EQ(HttpsSettings::load(path),
        (HttpsSettings { true, { u"bank.test"_s, u"*.corp.test"_s }, u"/etc/x.pem"_s }));
    // Guards against hosts or a path split or trimmed differently on the way back.
    const HttpsSettings odd { true, { u"a,b.test"_s, u" spaced "_s, u"\"q\""_s }, u"C:\\certs\\a, b.pem"_s };
    ASSERT_TRUE(odd.save(path));
    EXPECT_EQ(HttpsSettings::load(path), odd);

    HttpsSettings settings;
    settings.neverDecryptHosts = { u"Example.com"_s, u"*.example.ORG"_s, u" [::1] "_s, u"*."_s, QString() };
    for (const char *host :
        { "example.com", "EXAMPLE.COM.", "a.example.org", "a.b.example.org", "::1", "[::1]" })
        EXPECT_TRUE(settings.neverDecrypt(QString::fromLatin1(host))) << host;
    for (const char *host : { "www.example.com", "example.org", "badexample.org", "org", "" })
        EXPECT_FALSE(settings.neverDecrypt(QString::fromLatin1(host))) << host;
}

} // namespace
