// SPDX-License-Identifier: Apache-2.0
// A sender in Java, with the JCE alone: encrypts each text for the host whose public key is in
// public-key.pem (SubjectPublicKeyInfo, as `openssl pkey -pubout` writes it) and prints, one a
// line, the texts the host's library takes.
//   java Sender.java public-key.pem 'first text' 'second text'
//   java Sender.java public-key.pem --hex 68656c6c6f      (texts given in hex: any bytes)
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.security.KeyFactory;
import java.security.PublicKey;
import java.security.spec.X509EncodedKeySpec;
import java.util.Base64;
import java.util.HexFormat;
import javax.crypto.Cipher;

public final class Sender {
    // The DER between the PEM lines is the SubjectPublicKeyInfo that X509EncodedKeySpec takes.
    static PublicKey readPublicKey(Path pemFile) throws Exception {
        String pem = Files.readString(pemFile, StandardCharsets.US_ASCII);
        if (!pem.contains("-----BEGIN PUBLIC KEY-----"))
            throw new IllegalArgumentException(pemFile + " holds no PEM public key");
        String base64 = pem.replaceAll("-----(BEGIN|END) PUBLIC KEY-----", "").replaceAll("\\s", "");
        X509EncodedKeySpec spki = new X509EncodedKeySpec(Base64.getDecoder().decode(base64));
        return KeyFactory.getInstance("RSA").generatePublic(spki);
    }

    public static void main(String[] args) throws Exception {
        if (args.length < 2) {
            System.err.println("usage: java Sender.java PUBLIC_KEY_PEM [--hex] TEXT...");
            System.exit(2);
        }
        PublicKey key = readPublicKey(Path.of(args[0]));
        boolean hex = args[1].equals("--hex");
        // SHA-1 for OAEP and for MGF1, empty label: what the host's library decrypts.
        Cipher cipher = Cipher.getInstance("RSA/ECB/OAEPWithSHA-1AndMGF1Padding");
        Base64.Encoder base64 = Base64.getEncoder().withoutPadding();
        for (int i = hex ? 2 : 1; i < args.length; i++) {
            byte[] plain = hex ? HexFormat.of().parseHex(args[i])
                               : args[i].getBytes(StandardCharsets.UTF_8);
            cipher.init(Cipher.ENCRYPT_MODE, key);
            System.out.println(base64.encodeToString(cipher.doFinal(plain)));
        }
    }
}
