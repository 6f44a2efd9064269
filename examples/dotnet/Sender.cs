// SPDX-License-Identifier: Apache-2.0
// A sender in C# (.NET 5 or later), shown as code: the tests do not run it. Encrypts each
// argument for the host whose public key is in public-key.pem (SubjectPublicKeyInfo, as
// `openssl pkey -pubout` writes it) and prints, one a line, the texts the host's library takes.
//   dotnet new console -o sender && cp Sender.cs sender/Program.cs && cd sender
//   dotnet run -- public-key.pem 'first text' 'second text'
using System;
using System.IO;
using System.Security.Cryptography;
using System.Text;

if (args.Length < 2)
{
    Console.Error.WriteLine("usage: Sender PUBLIC_KEY_PEM TEXT...");
    return 2;
}

using RSA rsa = RSA.Create();
rsa.ImportFromPem(File.ReadAllText(args[0])); // "BEGIN PUBLIC KEY": SubjectPublicKeyInfo
foreach (string text in args[1..])
{
    // SHA-1 for OAEP and for MGF1, empty label: what the host's library decrypts.
    byte[] block = rsa.Encrypt(Encoding.UTF8.GetBytes(text), RSAEncryptionPadding.OaepSHA1);
    Console.WriteLine(Convert.ToBase64String(block).TrimEnd('='));
}
return 0;
