// The Files page: what the assistant made and what was put in the documents folder.

let files = null;

function viewFiles() {
  const pg = $('#page');
  if (!pg) return;
  const list = (files && Array.isArray(files.files)) ? files.files : [];
  const folder = files && files.folder ? files.folder : (S && S.docs_dir) || '';
  let rows = list.map(function (f) {
    return '<div class="row frow"><div class="badge">' + ic('file') + '</div><div class="grow"><b class="ell">' + esc(f.name) +
      '</b><div class="small muted">' + esc(size(f.size)) + ' · ' + esc(when(f.modified)) + '</div></div><button class="btn" data-act="openFile" data-name="' +
      esc(f.name) + '">' + esc(t('Open', 'เปิด')) + '</button></div>';
  }).join('');
  if (!list.length)
    rows = '<div class="empty"><div class="badge big">' + ic('folder') + '</div><b>' + esc(t('No files yet', 'ยังไม่มีไฟล์')) + '</b><div>' +
      esc(t('Ask the assistant: “make an Excel table of …” or “write a Word report about …”.', 'ลองสั่งผู้ช่วย: “ทำตาราง Excel …” หรือ “ทำรายงาน Word เรื่อง …”')) + '</div></div>';
  pg.innerHTML = '<div class="wrap"><div class="row"><h1 class="grow">' + esc(t('Files', 'ไฟล์')) + '</h1><button class="btn" data-act="openFile" data-name="">' +
    ic('folder') + esc(t('Open folder', 'เปิดโฟลเดอร์')) + '</button></div><p class="sub">' +
    esc(t('Word, Excel and text files the assistant made for you, and files you put in the folder for it to read.',
      'ไฟล์ Word, Excel และข้อความที่ผู้ช่วยสร้างให้ และไฟล์ที่คุณวางไว้ให้ผู้ช่วยอ่าน')) + ' <span class="mono">' + esc(folder) + '</span></p><div class="card">' + rows + '</div></div>';
}
