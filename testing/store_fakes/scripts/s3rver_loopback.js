// Starts the s3rver S3 emulator on 127.0.0.1 only, with one bucket.
//   node s3rver_loopback.js <node_modules dir> <port> <directory> <bucket>
// An upload is answered only once its bytes are on disk, as S3 reads its
// own writes: the stock emulator answers a PUT while the object file is
// still being written, so a read right after it can see an empty or short
// object.
const crypto = require('crypto')
const fs = require('fs')
const path = require('path')
const modules = process.argv[2]
const port = Number(process.argv[3])
const directory = process.argv[4]
const bucket = process.argv[5]
// The emulator seals its listing continuation tokens with DES, which the
// OpenSSL of current Node versions no longer offers: every listing of more
// than one page failed with an internal error. Its 8-byte key and IV are
// stretched to AES-128 instead (the tokens stay opaque to clients).
for (const name of ['createCipheriv', 'createDecipheriv']) {
  const original = crypto[name]
  crypto[name] = function (algorithm, key, iv, ...rest) {
    if (algorithm === 'des') {
      return original.call(crypto, 'aes-128-cbc', Buffer.concat([key, key]), Buffer.concat([iv, iv]), ...rest)
    }
    return original.call(crypto, algorithm, key, iv, ...rest)
  }
}
const S3rver = require(path.join(modules, 's3rver'))
const FilesystemStore = require(path.join(modules, 's3rver', 'lib', 'stores', 'filesystem'))

FilesystemStore.prototype.putObject = async function putObject (object) {
  const objectPath = this.getResourcePath(object.bucket, object.key, 'object')
  await fs.promises.mkdir(path.dirname(objectPath), { recursive: true })
  const [size, md5] = await new Promise((resolve, reject) => {
    const out = fs.createWriteStream(objectPath)
    const hash = crypto.createHash('md5')
    let total = 0
    out.on('error', reject)
    out.on('close', () => resolve([total, hash.digest('hex')]))
    if (Buffer.isBuffer(object.content)) {
      hash.update(object.content)
      total = object.content.length
      out.end(object.content)
    } else {
      object.content.on('error', reject)
      object.content.on('data', (chunk) => {
        hash.update(chunk)
        total += chunk.length
      })
      object.content.pipe(out)
    }
  })
  await this.putMetadata(object.bucket, object.key, object.metadata, md5)
  return { size, md5 }
}

const server = new S3rver({
  address: '127.0.0.1',
  port,
  directory,
  silent: true,
  configureBuckets: [{ name: bucket }]
})
server.run().then(
  (addr) => console.log('s3rver listening on 127.0.0.1:' + addr.port),
  (err) => {
    console.error(err)
    process.exit(1)
  }
)
process.on('SIGTERM', () => server.close(() => process.exit(0)))
