// Starts the dynalite DynamoDB emulator on 127.0.0.1 only.
//   node dynalite_loopback.js <node_modules dir> <port>
// Tables are ACTIVE as soon as they are created.
const path = require('path')
const modules = process.argv[2]
const port = Number(process.argv[3])
const dynalite = require(path.join(modules, 'dynalite'))
const server = dynalite({ createTableMs: 0, deleteTableMs: 0, updateTableMs: 0 })
server.listen(port, '127.0.0.1', () => {
  console.log('dynalite listening on 127.0.0.1:' + port)
})
process.on('SIGTERM', () => server.close(() => process.exit(0)))
